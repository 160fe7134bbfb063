# The pump's passes beside a second thread whose calls are refused and retried, and the price of
# one hand-over of the pump between two threads.
if(TARGET qv_transport_fake)
  qv_bench(DTPumpTake LIBS QVDT qv_transport_fake Threads::Threads)
endif()
