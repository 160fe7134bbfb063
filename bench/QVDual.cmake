# A fast transaction's round trip (send, result, host callback) on a dual conversation against the
# same on a plain conversation, both onto socketpairs posing as the conversations' OSP sockets.
qv_bench(QVDual LIBS qvapi_c)
target_include_directories(QVDual_bench PRIVATE ${PROJECT_SOURCE_DIR}/src/qvapi_c)
