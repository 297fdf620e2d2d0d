# Lets groff break a long ';'-separated list (the default compiler patterns
# in --help) after each ';' instead of overrunning the line.
#   cmake -DPAGE=... -P manpage_breaks.cmake
file(READ "${PAGE}" text)
string(REGEX REPLACE ";([^ ;\n'])" ";\\\\:\\1" text "${text}")
file(WRITE "${PAGE}" "${text}")
