# Wine, which runs the Windows build here: the cross build's emulator and the tests' runner.
find_program(KESTROW_WINE wine)
