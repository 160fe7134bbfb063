# A fast transaction through the client interface against the engine's direct send of the same
# envelope, both onto a socketpair posing as the conversation's OSP socket.
qv_bench(QVTransaction LIBS qvapi_c)
target_include_directories(QVTransaction_bench PRIVATE ${PROJECT_SOURCE_DIR}/src/qvapi_c)
