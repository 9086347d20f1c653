# The embedded front end: every file under ui/ is Brotli-compressed at build time into a
# generated C++ table (tallowmere_ui_assets). The glob re-runs when a file is added or
# removed; the custom command re-runs when any listed file changes. The generator checks
# that every entry decompresses back to its source bytes and fails the build otherwise.

add_executable(tallowmere_gen_assets ${CMAKE_SOURCE_DIR}/tools/embed/gen_assets.cpp)
target_link_libraries(tallowmere_gen_assets PRIVATE PkgConfig::BROTLI)

file(GLOB_RECURSE UI_ASSET_FILES CONFIGURE_DEPENDS LIST_DIRECTORIES false
  ${CMAKE_SOURCE_DIR}/ui/*)
list(FILTER UI_ASSET_FILES EXCLUDE REGEX "/\\.[^/]*$|~$|\\.swp$")
list(SORT UI_ASSET_FILES)
set(APP_ICON_PNG ${CMAKE_SOURCE_DIR}/config/icons/32x32.png)
set(UI_ASSETS_CPP ${CMAKE_BINARY_DIR}/generated/ui_assets.cpp)

add_custom_command(
  OUTPUT ${UI_ASSETS_CPP}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated
  COMMAND tallowmere_gen_assets --out ${UI_ASSETS_CPP} --root ${CMAKE_SOURCE_DIR}/ui
          --icon ${APP_ICON_PNG} ${UI_ASSET_FILES}
  DEPENDS tallowmere_gen_assets ${UI_ASSET_FILES} ${APP_ICON_PNG}
  COMMENT "Embedding ui/ (Brotli, round trip checked)"
  VERBATIM)

add_library(tallowmere_ui_assets STATIC ${UI_ASSETS_CPP})
target_include_directories(tallowmere_ui_assets PUBLIC ${CMAKE_SOURCE_DIR}/src)
