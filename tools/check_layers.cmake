# Checks that the folders of src/ include one another only downwards, and
# prints the include graph with folders as nodes:
#   cmake -DSOURCE_DIR=src -P tools/check_layers.cmake
# A folder may include from its own layer and from those before it in
# `layers`; an include upwards, or a folder without a layer, fails the check.
# Layers that are one folder each and strictly ordered leave no room for a
# cycle between folders.
cmake_minimum_required(VERSION 3.21)

# From the bottom up: the core (common, encoding, task), what every window
# shares (gui), the windows (editor, results, history, main), the window
# program's entry point (app), the command line (cli, linked to the core alone).
set(layers common encoding task gui editor results history main app cli)

if(NOT SOURCE_DIR)
    message(FATAL_ERROR "usage: cmake -DSOURCE_DIR=src -P check_layers.cmake")
endif()
get_filename_component(SOURCE_DIR "${SOURCE_DIR}" ABSOLUTE)

file(GLOB folders LIST_DIRECTORIES true RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/*)
set(problems)
foreach(folder IN LISTS folders)
    if(IS_DIRECTORY ${SOURCE_DIR}/${folder} AND NOT folder IN_LIST layers)
        list(APPEND problems "src/${folder} has no layer: add it to `layers` in tools/check_layers.cmake")
    endif()
endforeach()

set(edges)
file(GLOB_RECURSE sources RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/*.h ${SOURCE_DIR}/*.cpp ${SOURCE_DIR}/*.h.in)
foreach(source IN LISTS sources)
    string(REGEX REPLACE "/.*" "" from "${source}")
    list(FIND layers "${from}" fromRank)
    file(STRINGS ${SOURCE_DIR}/${source} includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    foreach(line IN LISTS includes)
        string(REGEX REPLACE "^[^\"]*\"([^\"]*)\".*" "\\1" included "${line}")
        if(NOT included MATCHES "/")
            continue() # a file of the same folder
        endif()
        string(REGEX REPLACE "/.*" "" to "${included}")
        list(FIND layers "${to}" toRank)
        if(toRank LESS 0 OR to STREQUAL from)
            continue()
        endif()
        list(APPEND edges "${from}>${to}")
        if(fromRank GREATER_EQUAL 0 AND toRank GREATER fromRank)
            list(APPEND problems "src/${source} includes \"${included}\", a layer above its own")
        endif()
    endforeach()
endforeach()


# One line a folder: the folders it includes from, with how many includes.
set(graph "include graph of src/ (folder -> folder (includes)):")
foreach(from IN LISTS layers)
    set(targets)
    foreach(to IN LISTS layers)
        # list(FILTER) changes the list it is given: count on a copy.
        set(copy ${edges})
        list(FILTER copy INCLUDE REGEX "^${from}>${to}$")
        list(LENGTH copy count)
        if(count GREATER 0)
            list(APPEND targets "${to} (${count})")
        endif()
    endforeach()
    if(NOT targets)
        set(targets "(nothing)")
    endif()
    list(JOIN targets ", " targets)
    string(APPEND graph "\n  ${from} -> ${targets}")
endforeach()
message("${graph}")

if(problems)
    list(JOIN problems "\n  " text)
    message(FATAL_ERROR "layers:\n  ${text}")
endif()
