# cmake -DPROGRAM=... -DNAME=... -DSECTION=... -DSUMMARY=... -DVERSION=... -DOUTPUT=...
#       -P ManPage.cmake
# Writes the manual page of a program from its own --help, so that the page never
# drifts from the program: NAME from SUMMARY, the usage lines as SYNOPSIS, the
# rest of the help as DESCRIPTION, kept as the program lays it out.
execute_process(COMMAND ${PROGRAM} --help TIMEOUT 30
  OUTPUT_VARIABLE help ERROR_VARIABLE errors RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR help STREQUAL "")
  message(FATAL_ERROR "${NAME} --help failed (${status}): ${errors}")
endif()

# roff: a backslash is \e, a line starting with . or ' is protected by \&.
string(REPLACE "\\" "\\e" help "${help}")
string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" help "${help}")
string(REGEX REPLACE "\n+$" "" help "${help}")
string(REPLACE "-" "\\-" summary "${SUMMARY}")

# The usage lines come first, up to the first blank line.
string(FIND "${help}" "\n\n" split)
if(split EQUAL -1)
  set(synopsis "${help}")
  set(description "")
else()
  string(SUBSTRING "${help}" 0 ${split} synopsis)
  math(EXPR rest "${split} + 2")
  string(SUBSTRING "${help}" ${rest} -1 description)
endif()
string(REGEX REPLACE "^usage: " "" synopsis "${synopsis}")
string(REGEX REPLACE "\n *" "\n" synopsis "${synopsis}")

string(TOUPPER "${NAME}" title)
set(page ".TH ${title} ${SECTION} \"\" \"qornet ${VERSION}\" \"QORNET host stack\"\n")
string(APPEND page ".SH NAME\n${NAME} \\- ${summary}\n")
string(APPEND page ".SH SYNOPSIS\n.nf\n${synopsis}\n.fi\n")
if(NOT description STREQUAL "")
  string(APPEND page ".SH DESCRIPTION\n.nf\n${description}\n.fi\n")
endif()
string(APPEND page ".SH SEE ALSO\n")
set(others "qor(1)" "vexa-devhost(8)" "vexa-reg(8)")
list(REMOVE_ITEM others "${NAME}(${SECTION})")
list(JOIN others ", " see)
string(APPEND page "${see}\n")
file(WRITE ${OUTPUT} "${page}")
