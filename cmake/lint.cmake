# clang-tidy and cppcheck over our own sources, as tests, with the configuration in the tree
# (.clang-tidy; cppcheck's options here). Sources built by custom commands (the MS-DOS
# program) are not in the compilation database and are not looked at.
set(CMAKE_EXPORT_COMPILE_COMMANDS ON)
set(lint_dirs download serial platform board tests fuzz bench image)
set(lint_existing)
foreach(d IN LISTS lint_dirs)
  if(EXISTS ${CMAKE_SOURCE_DIR}/${d})
    list(APPEND lint_existing ${CMAKE_SOURCE_DIR}/${d})
  endif()
endforeach()
list(JOIN lint_dirs "|" lint_alternatives)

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
