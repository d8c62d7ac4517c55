# Writes a gzipped manual page from its template (cmake -P). With CLI set, the command list is
# taken from that program's --help, so the page lists exactly the commands the program has.
#   -DTEMPLATE=... -DOUTPUT=....gz [-DCLI=...] and the @VARIABLES@ the template names
set(CORVANTA_COMMAND_LIST "")
if(CLI)
  execute_process(COMMAND ${CLI} --help OUTPUT_VARIABLE help COMMAND_ERROR_IS_FATAL ANY)
  string(FIND "${help}" "命令：\n" start)
  if(start EQUAL -1)
    message(FATAL_ERROR "${CLI} --help lists no commands")
  endif()
  string(LENGTH "命令：\n" skip)
  math(EXPR start "${start} + ${skip}")
  string(SUBSTRING "${help}" ${start} -1 commands)
  string(STRIP "${commands}" commands)
  # Plain text for roff: no escapes, and no line may start like a request.
  string(REPLACE "\\" "\\e" commands "${commands}")
  string(REGEX REPLACE "(^|\n)[ ]+" "\\1" commands "${commands}")
  string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" commands "${commands}")
  set(CORVANTA_COMMAND_LIST "${commands}")
endif()
string(REGEX REPLACE "\\.gz$" "" page "${OUTPUT}")
configure_file(${TEMPLATE} ${page} @ONLY)
execute_process(COMMAND gzip -9 -n -f ${page} COMMAND_ERROR_IS_FATAL ANY)
