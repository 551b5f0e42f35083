#!/usr/bin/python3
"""Renders a device dictionary as lava-server does (a sandboxed Jinja2 environment, trim_blocks,
no autoescape), for lava-run --device, which takes the result and not the template.

    render.py DICTIONARY TEMPLATE_DIR... > device.yaml

TEMPLATE_DIR: this folder and lava-server's device-types folder (base.jinja2), in that order.
"""
import os
import sys

import yaml
from jinja2 import FileSystemLoader
from jinja2.sandbox import SandboxedEnvironment


def render(dictionary, template_dirs):
    folders = [os.path.dirname(os.path.abspath(dictionary))] + list(template_dirs)
    env = SandboxedEnvironment(loader=FileSystemLoader(folders), autoescape=False, trim_blocks=True)
    text = env.get_template(os.path.basename(dictionary)).render()
    yaml.safe_load(text)  # lava-run would refuse it later with less to go on
    return text


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit(__doc__.strip())
    sys.stdout.write(render(sys.argv[1], sys.argv[2:]))
