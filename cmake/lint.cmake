# clang-tidy and cppcheck over our own sources, as tests, with the configuration in the tree
# (.clang-tidy; cppcheck's options here). lint.coverage fails when a source is missing from
# the compilation database (cmake/lint_coverage.py names the few that cannot be in it).
set(lint_dirs download serial platform board tests fuzz bench image)
list(TRANSFORM lint_dirs PREPEND ${CMAKE_SOURCE_DIR}/ OUTPUT_VARIABLE lint_paths)
list(JOIN lint_dirs "|" lint_alternatives)

add_test(NAME lint.coverage
         COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/cmake/lint_coverage.py ${CMAKE_SOURCE_DIR}
                 ${CMAKE_BINARY_DIR}/compile_commands.json ${lint_dirs})
kestrow_tier(lint TESTS lint.coverage)

# One clang-tidy per core the run may use (run-clang-tidy alone counts every core of the
# machine). The tests' sources get the analyzer's shallow mode: in deep mode it follows every
# path through GoogleTest's assertion macros and spent two thirds of the gate's time there.
find_program(KESTROW_RUN_CLANG_TIDY NAMES run-clang-tidy run-clang-tidy-14)
if(KESTROW_RUN_CLANG_TIDY)
  # GCC's link-time optimisation flags in the database are no flags of clang's.
  set(tidy sh -c "exec \"$0\" -j\"$(nproc)\" \"$@\"" ${KESTROW_RUN_CLANG_TIDY} -p ${CMAKE_BINARY_DIR} -quiet
      -extra-arg=-Wno-ignored-optimization-argument)
  add_test(NAME lint.clang-tidy
           COMMAND ${tidy} "^${CMAKE_SOURCE_DIR}/(?!(.*/)?tests/)(${lint_alternatives})/")
  add_test(NAME lint.clang-tidy.tests
           COMMAND ${tidy} -extra-arg=-Xclang -extra-arg=-analyzer-config -extra-arg=-Xclang
                   -extra-arg=mode=shallow "^${CMAKE_SOURCE_DIR}/(.*/)?tests/")
  set_tests_properties(lint.clang-tidy lint.clang-tidy.tests PROPERTIES TIMEOUT 900)
  kestrow_tier(lint TESTS lint.clang-tidy lint.clang-tidy.tests)
endif()

find_program(KESTROW_CPPCHECK cppcheck)
if(KESTROW_CPPCHECK)
  add_test(NAME lint.cppcheck
           COMMAND ${KESTROW_CPPCHECK} --enable=warning,performance,portability --std=c++17
                   --library=googletest --inline-suppr --quiet --error-exitcode=1
                   -I ${CMAKE_SOURCE_DIR} ${lint_paths})
  kestrow_tier(lint TESTS lint.cppcheck)
endif()

# The layout .clang-format gives, checked with the clang-format it was written for: other
# versions lay out some constructs otherwise, so with one of those the check is left out.
find_program(KESTROW_CLANG_FORMAT NAMES clang-format-14 clang-format)
if(KESTROW_CLANG_FORMAT)
  execute_process(COMMAND ${KESTROW_CLANG_FORMAT} --version OUTPUT_VARIABLE format_version)
  if(format_version MATCHES "version 14\\.")
    add_test(NAME lint.format
             COMMAND sh -c "find \"$@\" \\( -name '*.cpp' -o -name '*.h' -o -name '*.c' \\) -print0 | xargs -0 \"$0\" --dry-run -Werror"
                     ${KESTROW_CLANG_FORMAT} ${lint_paths})
    kestrow_tier(lint TESTS lint.format)
  endif()
endif()
