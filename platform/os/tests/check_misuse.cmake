# Builds the misuse target and fails unless the compiler reported each misuse in it.
# cmake -DBUILD_DIR=<build folder> -DTARGET=<target> -DOBJECTS=<its objects> -P check_misuse.cmake
# The objects go first: without -Werror they are made, and a second run would build nothing.
file(REMOVE ${OBJECTS})
execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD_DIR} --target ${TARGET}
                OUTPUT_VARIABLE out ERROR_VARIABLE out RESULT_VARIABLE status)
set(expected
  "writing variable 'written_' requires holding mutex 'mutex_' exclusively"
  "reading variable 'read_' requires holding mutex 'mutex_'"
  "calling function 'Bump' requires holding mutex 'mutex_' exclusively"
  "writing variable 'released_' requires holding mutex 'mutex_' exclusively"
  "cannot call function 'Take' while mutex 'mutex_' is held"
  "mutex 'mutex_' is still held at the end of function")
set(missing "")
foreach(line IN LISTS expected)
  string(FIND "${out}" "${line}" at)
  if(at EQUAL -1)
    string(APPEND missing "\n  ${line}")
  endif()
endforeach()
if(missing)
  message(FATAL_ERROR "the build (status ${status}) did not report:${missing}\n--- output:\n${out}")
endif()
message(STATUS "all ${TARGET} misuses reported")
