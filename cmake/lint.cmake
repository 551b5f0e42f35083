# clang-tidy and cppcheck over our own sources, as tests, with the configuration in the tree
# (.clang-tidy; cppcheck's options here). lint.coverage fails when a source is missing from
# the compilation database (cmake/lint_coverage.py names the few that cannot be in it).
set(lint_dirs download serial platform board tests fuzz bench image)
set(lint_existing)
foreach(d IN LISTS lint_dirs)
  if(EXISTS ${CMAKE_SOURCE_DIR}/${d})
    list(APPEND lint_existing ${CMAKE_SOURCE_DIR}/${d})
  endif()
endforeach()
list(JOIN lint_dirs "|" lint_alternatives)

add_test(NAME lint.coverage
         COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/cmake/lint_coverage.py ${CMAKE_SOURCE_DIR}
                 ${CMAKE_BINARY_DIR}/compile_commands.json ${lint_dirs})

find_program(KESTROW_RUN_CLANG_TIDY NAMES run-clang-tidy run-clang-tidy-14)
if(KESTROW_RUN_CLANG_TIDY)
  add_test(NAME lint.clang-tidy
           COMMAND ${KESTROW_RUN_CLANG_TIDY} -p ${CMAKE_BINARY_DIR} -quiet
                   "^${CMAKE_SOURCE_DIR}/(${lint_alternatives})/")
  set_tests_properties(lint.clang-tidy PROPERTIES TIMEOUT 900)
endif()

find_program(KESTROW_CPPCHECK cppcheck)
if(KESTROW_CPPCHECK)
  add_test(NAME lint.cppcheck
           COMMAND ${KESTROW_CPPCHECK} --enable=warning,performance,portability --std=c++17
                   --library=googletest --inline-suppr --quiet --error-exitcode=1
                   -I ${CMAKE_SOURCE_DIR} ${lint_existing})
endif()
