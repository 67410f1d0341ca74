# Turns a text file into a C++ source holding it as a string_view.
file(READ ${INPUT} content)
set(delimiter "KORVO_TEXT")
file(WRITE ${OUTPUT} "#include <string_view>\nnamespace korvo_studio_lib::i18n {\nextern const std::string_view english_table_text = R\"${delimiter}(${content})${delimiter}\";\n}\n")
