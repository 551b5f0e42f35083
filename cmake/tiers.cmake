# The tests' tiers, as CTest labels (docs/testing.md says what each holds and how to run it):
#   unit      the test's own process (and its forks), no emulator: the whole tier in seconds
#   e2e       the real programs, kestrow against a board on ptys and loopback
#   emulator  with one of dosbox, wine, qemu, netns beside it: KESTROW.COM, kestrow.exe, a real
#             kernel, lab hosts in network namespaces
#   lint      clang-tidy, cppcheck and the check that they see every source
#   fuzz      the libFuzzer targets of a -DKESTROW_FUZZ=ON tree
# tiers.labelled fails when a test has no tier, or more than one.

# kestrow_tier(TIER [TESTS name...]) labels the tests named, or without TESTS every test of
# this directory and those below it. An emulator's name gives both of its labels.
function(kestrow_tier tier)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "TESTS")
  set(labels ${tier})
  if(tier MATCHES "^(dosbox|wine|qemu|netns)$")
    set(labels emulator ${tier})
  elseif(NOT tier MATCHES "^(unit|e2e|lint|fuzz)$")
    message(FATAL_ERROR "kestrow_tier: no tier named ${tier}")
  endif()
  if(arg_TESTS)
    set_property(TEST ${arg_TESTS} APPEND PROPERTY LABELS ${labels})
    return()
  endif()
  # CTest gives a directory's labels only to the tests that also run in it, so the tests with
  # a WORKING_DIRECTORY of their own are labelled one by one once the directory is read.
  set_property(DIRECTORY APPEND PROPERTY LABELS ${labels})
  cmake_language(EVAL CODE "cmake_language(DEFER CALL kestrow_tier_each [[${labels}]])")
endfunction()

function(kestrow_tier_each labels)
  get_property(tests DIRECTORY PROPERTY TESTS)
  if(tests)
    set_property(TEST ${tests} APPEND PROPERTY LABELS ${labels})
  endif()
endfunction()

if(KESTROW_TESTS)
  add_test(NAME tiers.labelled
           COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/tiers_check.py ${CMAKE_CTEST_COMMAND}
                   ${CMAKE_BINARY_DIR})
  kestrow_tier(unit TESTS tiers.labelled)
endif()
