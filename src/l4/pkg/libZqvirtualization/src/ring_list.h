// Circular doubly linked lists with a head pointer, as the library keeps its
// name cache and its served dataspaces (library-internal). Node is any
// record with `next` and `prev` pointers to its own type; callers lock.
#pragma once

namespace vmbridge {

// Appends n at the tail (just before head); the first node becomes the head.
template <class Node> void ring_append(Node *&head, Node *n) {
  if (head == nullptr) {
    n->next = n->prev = n;
    head = n;
    return;
  }
  Node *tail = head->prev;
  n->next = head;
  n->prev = tail;
  tail->next = n;
  head->prev = n;
}

// Takes n out of the ring; the head moves on when n was the head, and the
// ring is empty when n was its only node.
template <class Node> void ring_unlink(Node *&head, Node *n) {
  if (n->next == n) {
    head = nullptr;
    return;
  }
  n->prev->next = n->next;
  n->next->prev = n->prev;
  if (head == n)
    head = n->next;
}

} // namespace vmbridge
