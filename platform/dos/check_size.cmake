# Fails the build when a .COM has grown past its limit.
file(SIZE ${FILE} size)
if(size GREATER_EQUAL MAX)
  message(FATAL_ERROR "${FILE} is ${size} bytes; it must stay under ${MAX}")
endif()
