// Open-file nodes: inserted at the head on open, poisoned and freed on close.
#include "vfs_files.h"

#include <cstdint>
#include <cstdlib>

vfs_file_node *g_error_list_head = nullptr;

namespace secvfs {

namespace {
int g_last_error = 0;
} // namespace

vfs_file_node *find_node(int fd) {
  for (vfs_file_node *n = g_error_list_head; n != nullptr; n = n->next)
    if (n->fd == fd)
      return n;
  return nullptr;
}

bool insert_node(int fd, int flags) {
  auto *n = static_cast<vfs_file_node *>(std::calloc(1, sizeof(vfs_file_node)));
  if (n == nullptr)
    return false;
  n->fd = fd;
  n->flags = flags;
  n->error = 0;
  n->next = g_error_list_head;
  n->prev = nullptr;
  if (g_error_list_head != nullptr)
    g_error_list_head->prev = n;
  g_error_list_head = n;
  return true;
}

void remove_node(vfs_file_node *node) {
  if (node->prev != nullptr)
    node->prev->next = node->next;
  else
    g_error_list_head = node->next;
  if (node->next != nullptr)
    node->next->prev = node->prev;
  // Poison the links so that a stale pointer to the node is caught at once.
  node->next = reinterpret_cast<vfs_file_node *>(static_cast<uintptr_t>(0xFADEBABEu));
  node->prev = reinterpret_cast<vfs_file_node *>(static_cast<uintptr_t>(0xDEADBEEFu));
  std::free(node);
}

int last_error() { return g_last_error; }
void set_last_error(int e) { g_last_error = e; }

void set_errors(int fd, int e) {
  g_last_error = e;
  if (vfs_file_node *n = find_node(fd); n != nullptr)
    n->error = e;
}

} // namespace secvfs
