# Fails unless README.md shows the file FILE word for word in a C code block.
file(READ ${README} readme)
file(READ ${FILE} text)
string(FIND "${readme}" "```c\n${text}```" at)
if(at EQUAL -1)
  message(FATAL_ERROR "README.md does not show ${FILE} as it is; copy the file into its code block")
endif()
