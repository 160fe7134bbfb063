# The client interface's trace: a line below the threshold against an empty call, a written line
# against fprintf of the same stamped line to the same file, flushed as often.
qv_bench(QVApiTrace LIBS qvapi_c)
target_include_directories(QVApiTrace_bench PRIVATE ${PROJECT_SOURCE_DIR}/src/qvapi_c)
