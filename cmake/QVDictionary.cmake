# qv_dictionary(<target> <name> <catalogue>)
# Generates <name>.h and <name>_dict.cc from a dictionary catalogue at build time, compiles the
# tables into <target> and puts the header on the target's public include path. The tables are
# walked by the shared builder of src/Skeleton/dictgen, which every dictionary user links.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(QV_DICTGEN ${PROJECT_SOURCE_DIR}/src/hipx/dictgen/gendict.py CACHE INTERNAL "dictionary generator")

function(qv_dictionary target name catalogue)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/dictionary)
  # The headers of every generated dictionary go to one folder: public, installed with the rest.
  set(hdr ${PROJECT_BINARY_DIR}/include)
  get_filename_component(cat ${catalogue} ABSOLUTE)
  add_custom_command(
    OUTPUT ${hdr}/${name}.h ${out}/${name}_dict.cc
    COMMAND Python3::Interpreter ${QV_DICTGEN} --catalogue ${cat}
            --header ${hdr}/${name}.h --source ${out}/${name}_dict.cc
    DEPENDS ${cat} ${QV_DICTGEN}
    COMMENT "Generating the ${name} dictionary"
    VERBATIM)
  target_sources(${target} PRIVATE ${out}/${name}_dict.cc ${hdr}/${name}.h)
  target_include_directories(${target} PUBLIC $<BUILD_INTERFACE:${hdr}>)
  set_property(GLOBAL APPEND PROPERTY QV_GENERATED_PUBLIC_HEADERS ${name}.h)
endfunction()
