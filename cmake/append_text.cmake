# Adds TEXT to the end of FILE, for build rules that would otherwise need a
# shell to do it:
#   cmake -DFILE=FILE -DTEXT=TEXT -P append_text.cmake
file(APPEND "${FILE}" "${TEXT}")
