#pragma once

// The file layer, for those who use most of it; each part serves alone too.
#include "tuvik_file_base.h"  // errors, descriptors, identities, the fault hooks of tests
#include "tuvik_file_read.h"  // reading regular files
#include "tuvik_file_write.h" // new files and rewrites
#include "tuvik_folder.h"     // folders and file systems
