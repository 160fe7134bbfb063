# The engine's answer handlers with arbitrary bodies behind valid headers: transaction results and
# status answers; query answers, rows, ends and destroys, filter answers and replies.
foreach(t GCTransAnswers GCQueryAnswers)
  qv_fuzz(${t} LIBS hipx qvtrace)
  target_include_directories(fuzz_${t} PRIVATE ${PROJECT_SOURCE_DIR}/src/hipx)
endforeach()
