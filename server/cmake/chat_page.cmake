# Included by server/CMakeLists.txt.

# The chat page that GET / serves, compiled into the program: its script and
# style sheet are served under names that carry a digest of their content, so
# that a browser may keep them for good and sees an upgrade at once. CMake
# reads the files when it configures and configures again when one changes.
set(chat_page_dir ${CMAKE_CURRENT_SOURCE_DIR}/web)
set(chat_page_files ${chat_page_dir}/index.html ${chat_page_dir}/app.js ${chat_page_dir}/style.css)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${chat_page_files})

function(chat_page_read path out_text)
  file(READ ${path} text)
  string(FIND "${text}" ")chat_page\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${path} contains the raw-string delimiter )chat_page\"")
  endif()
  set(${out_text} "${text}" PARENT_SCOPE)
endfunction()

chat_page_read(${chat_page_dir}/app.js CHAT_PAGE_SCRIPT_TEXT)
chat_page_read(${chat_page_dir}/style.css CHAT_PAGE_STYLE_TEXT)
chat_page_read(${chat_page_dir}/index.html chat_page_html)
string(SHA256 script_digest "${CHAT_PAGE_SCRIPT_TEXT}")
string(SHA256 style_digest "${CHAT_PAGE_STYLE_TEXT}")
string(SUBSTRING ${script_digest} 0 16 script_digest)
string(SUBSTRING ${style_digest} 0 16 style_digest)
set(CHAT_PAGE_SCRIPT "app.${script_digest}.js")
set(CHAT_PAGE_STYLE "style.${style_digest}.css")
string(CONFIGURE "${chat_page_html}" CHAT_PAGE_HTML_TEXT @ONLY)
string(SHA256 CHAT_PAGE_HTML_DIGEST "${CHAT_PAGE_HTML_TEXT}")
string(SUBSTRING ${CHAT_PAGE_HTML_DIGEST} 0 16 CHAT_PAGE_HTML_DIGEST)
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/src/api/chat_page_assets.hpp.in
               ${CMAKE_CURRENT_BINARY_DIR}/generated/api/chat_page_assets.hpp @ONLY)
