# Run as a script (cmake -DQV_NM=<nm> -DQV_OBJECTS=<objects> -P CheckThreadLocals.cmake) before
# the Windows DLL is linked: fails when an object registers a thread-local destructor (a
# thread_local whose type is not trivially destructible). Under mingw-w64 such a destructor may
# run on storage the thread's end has already released; per-thread objects with a destructor go
# through qvthread::ThreadOwn (src/LV/QVThreadOwn.h).
execute_process(COMMAND ${QV_NM} -A -u ${QV_OBJECTS} OUTPUT_VARIABLE undefined COMMAND_ERROR_IS_FATAL ANY)
string(REGEX MATCHALL "[^\n]*[ \t]U[ \t]+__cxa_thread_atexit\n" found "${undefined}")
if(found)
  set(files "")
  foreach(line ${found})
    string(REGEX REPLACE ":[^:]*[ \t]U[ \t]+__cxa_thread_atexit\n$" "" file "${line}")
    string(APPEND files "  ${file}\n")
  endforeach()
  message(FATAL_ERROR "thread_local with a destructor (use qvthread::ThreadOwn) in:\n${files}")
endif()
