# Sources compiled a few at a time, each group as one translation unit that
# includes them: the headers a group's files share are parsed once for all of
# them. The group's source names its files relative to itself, so that it is
# the same text in every clone of the project and the compiler cache serves it.
# The files of a group share one scope for what they declare file-local (their
# anonymous namespaces and statics): two of them may not both define a helper
# of the same name, which the compiler refuses, and none may overload another's
# helper, which scripts/group-clashes finds.
#   kelvorn_grouped_sources(out name size source...)
# sets `out` to the group sources (named after `name`), or to the sources as
# they are when `size` is 1 or less.
function(kelvorn_grouped_sources out name size)
  set(sources ${ARGN})
  list(SORT sources)
  list(LENGTH sources count)
  if(size LESS_EQUAL 1 OR count LESS_EQUAL 1)
    set(${out} ${sources} PARENT_SCOPE)
    return()
  endif()
  set(folder ${CMAKE_BINARY_DIR}/groups)
  set(groups)
  math(EXPR last "${count} - 1")
  foreach(start RANGE 0 ${last} ${size})
    list(SUBLIST sources ${start} ${size} members)
    set(text "")
    foreach(member ${members})
      file(RELATIVE_PATH relative ${folder} ${member})
      # A member's own compile definitions (a source property) hold around its
      # include alone, as they would for the file compiled by itself.
      get_source_file_property(definitions ${member} COMPILE_DEFINITIONS)
      if(NOT definitions)
        set(definitions "")
      endif()
      set(undefine "")
      foreach(definition ${definitions})
        string(FIND "${definition}" "=" at)
        if(at EQUAL -1)
          set(macro ${definition})
          set(value "")
        else()
          string(SUBSTRING "${definition}" 0 ${at} macro)
          math(EXPR at "${at} + 1")
          string(SUBSTRING "${definition}" ${at} -1 value)
        endif()
        string(APPEND text "#define ${macro} ${value}\n")
        string(APPEND undefine "#undef ${macro}\n")
      endforeach()
      string(APPEND text "#include \"${relative}\"\n${undefine}")
    endforeach()
    math(EXPR index "${start} / ${size}")
    set(group ${folder}/${name}_${index}.cpp)
    file(GENERATE OUTPUT ${group} CONTENT "${text}")
    # GCC warns of a type that holds a file-local one when it sits in an
    # included file, as in a header that many files would see; a group's
    # members are included but seen by no other file.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      set_source_files_properties(${group} PROPERTIES COMPILE_OPTIONS -Wno-subobject-linkage)
    endif()
    list(APPEND groups ${group})
  endforeach()
  set(${out} ${groups} PARENT_SCOPE)
endfunction()
