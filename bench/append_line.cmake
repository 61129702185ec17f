# Copies IN to OUT with the statement APPEND (given without its semicolon,
# which a command line would split at) added at its end.
file(READ ${IN} text)
file(WRITE ${OUT} "${text}\n${APPEND};\n")
