# Writes the GResource description of every file under FOLDER to OUTPUT, each
# compressed, under the prefix /org/kelvorn/app. Run by the build, so that a
# file added to the page is embedded without a new configure.
file(GLOB_RECURSE files RELATIVE "${FOLDER}" "${FOLDER}/*")
list(SORT files)
set(xml "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<gresources>\n  <gresource prefix=\"/org/kelvorn/app\">\n")
foreach(f ${files})
  if(f MATCHES "(^|/)\\." OR f MATCHES "build\\.stamp$")
    continue()
  endif()
  string(REPLACE "&" "&amp;" f_xml "${f}")
  string(REPLACE "<" "&lt;" f_xml "${f_xml}")
  set(xml "${xml}    <file compressed=\"true\">${f_xml}</file>\n")
endforeach()
set(xml "${xml}  </gresource>\n</gresources>\n")
file(WRITE "${OUTPUT}" "${xml}")
