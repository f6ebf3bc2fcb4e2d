# Files built into the binaries: orvanta_embed() makes a C++ source holding the bytes of the files it is
# given and adds it to a target, so that a program carries them without reading anything at run time.
# The generated source defines
#   std::span<const orvanta::platform::EmbeddedFile> <NAMESPACE>::<FUNCTION>()
# listing every file by its name relative to BASE_DIR (see internal/platform/embedded.h).
#
# Lua scripts (.lua) are written out with their includes expanded: a line
#   -- @include "name"
# is replaced by the file name.lua of one of the lua/includes folders of the components
# (internal/*/lua/includes), which may include others in turn. Each include goes into a script once,
# where it is first named, so a script names what it uses and never defines a helper twice. A helper
# function the expanded script never names is left out of it (embed_prune).
#
# Each script is also written out as built, to lua/ of the component's build folder, for the
# benchmarks that run them without the server.
#
# Usage, in a component's CMakeLists.txt:
#   orvanta_embed(<target> NAMESPACE <ns> FUNCTION <name> BASE_DIR <dir> FILES <name relative to dir>...)
# The same file runs as the build step itself (cmake -P), with the EMBED_* variables set.

if(NOT CMAKE_SCRIPT_MODE_FILE)
  set(ORVANTA_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_FILE})

  function(orvanta_embed target)
    cmake_parse_arguments(E "" "NAMESPACE;FUNCTION;BASE_DIR" "FILES" ${ARGN})
    if(NOT E_NAMESPACE OR NOT E_FUNCTION OR NOT E_BASE_DIR OR NOT E_FILES)
      message(FATAL_ERROR "orvanta_embed(${target}): NAMESPACE, FUNCTION, BASE_DIR and FILES are required")
    endif()
    file(GLOB include_dirs LIST_DIRECTORIES true ${CMAKE_SOURCE_DIR}/internal/*/lua/includes)
    set(depends ${ORVANTA_EMBED_SCRIPT})
    foreach(name IN LISTS E_FILES)
      list(APPEND depends ${E_BASE_DIR}/${name})
      if(name MATCHES "\\.lua$")
        set(lua ON)
      endif()
    endforeach()
    if(lua)
      file(GLOB includes CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/internal/*/lua/includes/*.lua)
      list(APPEND depends ${includes})
    endif()
    set(output ${CMAKE_CURRENT_BINARY_DIR}/${E_FUNCTION}_embedded.cpp)
    add_custom_command(
      OUTPUT ${output}
      COMMAND ${CMAKE_COMMAND} -DEMBED_OUTPUT=${output} -DEMBED_BASE_DIR=${E_BASE_DIR} "-DEMBED_FILES=${E_FILES}"
              -DEMBED_LUA_DIR=${CMAKE_CURRENT_BINARY_DIR}/lua
              -DEMBED_NAMESPACE=${E_NAMESPACE} -DEMBED_FUNCTION=${E_FUNCTION} "-DEMBED_INCLUDE_DIRS=${include_dirs}"
              -P ${ORVANTA_EMBED_SCRIPT}
      DEPENDS ${depends}
      COMMENT "Embedding ${E_FUNCTION} (${E_BASE_DIR})"
      VERBATIM)
    target_sources(${target} PRIVATE ${output})
  endfunction()
  return()
endif()

# --- the build step -------------------------------------------------------------------------------

cmake_minimum_required(VERSION 3.25)

# Expands the includes of `text` into OUT_VAR; `seen_var` names the list of includes already written.
function(embed_expand text seen_var out_var)
  set(seen ${${seen_var}})
  string(REGEX MATCHALL "-- @include \"[^\"\n]+\"" lines "${text}")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^-- @include \"([^\"]+)\"$" "\\1" name "${line}")
    if(name IN_LIST seen)
      string(REPLACE "${line}\n" "" text "${text}")
      continue()
    endif()
    set(found "")
    foreach(dir IN LISTS EMBED_INCLUDE_DIRS)
      if(EXISTS "${dir}/${name}.lua")
        set(found "${dir}/${name}.lua")
        break()
      endif()
    endforeach()
    if(NOT found)
      message(FATAL_ERROR "embed: no include \"${name}\" in ${EMBED_INCLUDE_DIRS}")
    endif()
    list(APPEND seen "${name}")
    file(READ "${found}" included)
    embed_expand("${included}" seen included)
    string(REPLACE "${line}\n" "${included}" text "${text}")
  endforeach()
  set(${seen_var} ${seen} PARENT_SCOPE)
  set(${out_var} "${text}" PARENT_SCOPE)
endfunction()

# Drops from `text` (into OUT_VAR) every top-level function definition no other part of it names, until
# none is left: a script carries only the helpers it can call, so that each call defines no more
# closures than it needs. A definition is a line "local function <name>(" at the start of a line, up to
# the first line "end" after it, or that line alone when the next line is not indented. Any mention of
# the name elsewhere (code, a comment, a string) keeps it.
function(embed_prune text out_var)
  string(APPEND text "\n")
  set(pruned ON)
  while(pruned)
    set(pruned OFF)
    string(REGEX MATCHALL "\nlocal function [A-Za-z_][A-Za-z0-9_]*\\(" defs "${text}")
    foreach(def IN LISTS defs)
      string(REGEX REPLACE "^\nlocal function ([A-Za-z0-9_]+)\\($" "\\1" name "${def}")
      string(FIND "${text}" "${def}" start)
      math(EXPR start "${start} + 1")
      string(SUBSTRING "${text}" ${start} -1 rest)
      string(FIND "${rest}" "\n" line_end)
      math(EXPR next "${line_end} + 1")
      string(SUBSTRING "${rest}" ${next} 1 after)
      if(after MATCHES "^[ \t]$")
        string(FIND "${rest}" "\nend\n" body_end)
        if(body_end LESS 0)
          message(FATAL_ERROR "embed: no line \"end\" after the definition of ${name}")
        endif()
        math(EXPR length "${body_end} + 5")
      else()
        set(length ${next})
      endif()
      string(SUBSTRING "${text}" 0 ${start} head)
      math(EXPR tail_at "${start} + ${length}")
      string(SUBSTRING "${text}" ${tail_at} -1 tail)
      if(NOT "${head}\n${tail}" MATCHES "(^|[^A-Za-z0-9_])${name}([^A-Za-z0-9_]|$)")
        set(text "${head}${tail}")
        set(pruned ON)
        break()
      endif()
    endforeach()
  endwhile()
  string(REGEX REPLACE "\n$" "" text "${text}")
  set(${out_var} "${text}" PARENT_SCOPE)
endfunction()

set(decls "")
set(entries "")
set(index 0)
foreach(name IN LISTS EMBED_FILES)
  file(READ "${EMBED_BASE_DIR}/${name}" text)
  if(name MATCHES "\\.lua$")
    set(seen "")
    embed_expand("${text}" seen text)
    embed_prune("${text}" text)
    file(WRITE "${EMBED_LUA_DIR}/${name}" "${text}")
    string(HEX "${text}" hex)
  else()
    # Read as bytes, so that a file of any content (a NUL, a semicolon) comes through unchanged.
    file(READ "${EMBED_BASE_DIR}/${name}" hex HEX)
  endif()
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  # Every byte as a \x escape, 24 to a line: no escape can run into the character after it.
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" bytes "${hex}")
  string(REGEX REPLACE "((\\\\x[0-9a-f][0-9a-f]){24})" "\\1\"\n    \"" bytes "${bytes}")
  string(APPEND decls "constexpr char kFile${index}[] =\n    \"${bytes}\";\n")
  string(APPEND entries "    {\"${name}\", {kFile${index}, ${size}}},\n")
  math(EXPR index "${index} + 1")
endforeach()

file(WRITE "${EMBED_OUTPUT}.tmp" "// Generated by cmake/embed.cmake from ${EMBED_BASE_DIR}; edit the files there instead.
#include <span>

#include \"internal/platform/embedded.h\"

namespace ${EMBED_NAMESPACE} {
namespace {
${decls}
constexpr ::orvanta::platform::EmbeddedFile kFiles[] = {
${entries}};
}  // namespace

std::span<const ::orvanta::platform::EmbeddedFile> ${EMBED_FUNCTION}() { return kFiles; }

}  // namespace ${EMBED_NAMESPACE}
")
# Only a changed output is replaced, so unchanged files recompile nothing.
file(COPY_FILE "${EMBED_OUTPUT}.tmp" "${EMBED_OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${EMBED_OUTPUT}.tmp")
