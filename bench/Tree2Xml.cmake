# The C XML tree: escaping, writing a large tree, parsing a large document, each beside a baseline.
qv_bench(Tree2Xml LIBS tree2xml_c expat)
