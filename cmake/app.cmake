# The page (built with Vite), its embedding, the GTK/WebKit shell and the korvo-studio executable.

pkg_check_modules(GTK REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
pkg_check_modules(BROTLIDEC REQUIRED IMPORTED_TARGET libbrotlidec)
pkg_check_modules(BROTLIENC REQUIRED IMPORTED_TARGET libbrotlienc)
find_program(NPM npm REQUIRED)

set(UI_DIR ${CMAKE_SOURCE_DIR}/ui)
set(UI_DIST ${CMAKE_BINARY_DIR}/ui-dist)
set(UI_STAMP ${CMAKE_BINARY_DIR}/ui-dist.stamp)
set(UI_MODULES_STAMP ${UI_DIR}/node_modules/.package-lock.json)

add_custom_command(
  OUTPUT ${UI_MODULES_STAMP}
  COMMAND ${NPM} ci --no-audit --no-fund
  DEPENDS ${UI_DIR}/package.json ${UI_DIR}/package-lock.json
  WORKING_DIRECTORY ${UI_DIR}
  COMMENT "Installing the page's npm packages")

file(GLOB_RECURSE UI_SOURCES CONFIGURE_DEPENDS
  ${UI_DIR}/src/*.ts ${UI_DIR}/src/*.tsx ${UI_DIR}/src/*.css ${UI_DIR}/project/*.ts ${UI_DIR}/project/*.tsx
  ${UI_DIR}/processes/*.ts ${UI_DIR}/processes/*.tsx)
list(FILTER UI_SOURCES EXCLUDE REGEX "\\.test\\.tsx?$")
add_custom_command(
  OUTPUT ${UI_STAMP}
  COMMAND ${NPM} run build -- --outDir ${UI_DIST} --emptyOutDir
  COMMAND ${CMAKE_COMMAND} -E touch ${UI_STAMP}
  DEPENDS ${UI_MODULES_STAMP} ${UI_SOURCES} ${UI_DIR}/index.html ${UI_DIR}/vite.config.ts ${UI_DIR}/package.json
  WORKING_DIRECTORY ${UI_DIR}
  COMMENT "Building the page")

add_executable(embed-assets ${CMAKE_SOURCE_DIR}/tools/embed-assets/embed_assets.cpp)
target_link_libraries(embed-assets PRIVATE PkgConfig::BROTLIENC Threads::Threads)

set(ASSETS_S ${CMAKE_BINARY_DIR}/generated/assets.S)
set(ASSETS_CPP ${CMAKE_BINARY_DIR}/generated/assets_table.cpp)
add_custom_command(
  OUTPUT ${ASSETS_S} ${ASSETS_CPP}
  COMMAND embed-assets ${UI_DIST} ${CMAKE_BINARY_DIR}/asset-cache ${ASSETS_S} ${ASSETS_CPP}
  DEPENDS embed-assets ${UI_STAMP}
  COMMENT "Compressing the page into the program")

file(GLOB SHELL_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/shell/*.cpp)
# The delivery queue is in the core already.
list(FILTER SHELL_SOURCES EXCLUDE REGEX "/src/shell/delivery_queue\\.cpp$")
# run() wires the shell to the core, so it is built with the shell.
list(APPEND SHELL_SOURCES ${CMAKE_SOURCE_DIR}/src/lib/run.cpp)
add_library(korvo_shell STATIC ${SHELL_SOURCES} ${ASSETS_S} ${ASSETS_CPP})
target_link_libraries(korvo_shell PUBLIC korvo_core PkgConfig::GTK PkgConfig::WEBKIT PkgConfig::BROTLIDEC)
target_compile_definitions(korvo_shell PUBLIC KORVO_VERSION="${PROJECT_VERSION}")

add_executable(korvo-studio ${CMAKE_SOURCE_DIR}/src/main.cpp)
target_link_libraries(korvo-studio PRIVATE korvo_shell)
set_target_properties(korvo-studio PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
add_dependencies(korvo-studio korvo_locales)

install(TARGETS korvo-studio DESTINATION bin)
