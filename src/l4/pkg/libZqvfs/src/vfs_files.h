// The program's list of open descriptors and its last error.
#pragma once

#include "secvfs/vfs.h"

namespace secvfs {

vfs_file_node *find_node(int fd);
// Inserts at the head; false when no memory is left (no node then).
bool insert_node(int fd, int flags);
void remove_node(vfs_file_node *node);

int last_error();
void set_last_error(int e);
// Sets the last error and, when fd has a node, the node's error.
void set_errors(int fd, int e);

} // namespace secvfs
