# kalvo_embed_site(<output.cpp> SITE <folder> [SYMBOL <name>] DEPENDS <files...>)
# Generates <output.cpp> defining `const kalvo::EmbeddedAssets <name>` from every file under
# <folder>, with tools/embed_assets, whenever one of DEPENDS changes.
function(kalvo_embed_site output)
  cmake_parse_arguments(EMBED "" "SITE;SYMBOL" "DEPENDS" ${ARGN})
  if(NOT EMBED_SYMBOL)
    set(EMBED_SYMBOL EMBEDDED_ASSETS)
  endif()
  add_custom_command(OUTPUT ${output}
    COMMAND embed_assets ${EMBED_SITE} ${output} ${EMBED_SYMBOL}
    DEPENDS embed_assets ${EMBED_DEPENDS}
    COMMENT "Embedding ${EMBED_SITE}"
    VERBATIM)
endfunction()
