// Whether one offloaded map needs what a buffer held before it. The device holds whole pages and the host
// gets whole pages back, so a buffer that is not copied in returns, wherever the map leaves an element
// alone, whatever the device memory held; and a map that reads an element before writing it needs the
// host's value. The offloading expansion copies a buffer in unless the map writes every element and reads
// none before writing it. The map dispatcher's kernel fetches a written buffer's pages unless the buffer
// holds nothing but its allocation when the map starts, which is what the expansion leaves where it
// skipped the copy: so the device never returns an element that neither the host nor the map gave.
#pragma once

#include <string>

namespace krel::structured_control_flow {
class ControlFlowNode;
class StructuredLoop;
}  // namespace krel::structured_control_flow

namespace krel::tenstorrent {

// Every iteration writes container[indvar]: a block of the body, reached through sequences alone (no
// branch, no nested loop), writes one scalar element through a computational memlet whose only index is
// the loop's induction variable, and no break, continue or return can end an iteration early.
bool writes_every_element(structured_control_flow::StructuredLoop& map, const std::string& container);

// Some iteration may read the container before that write: an element of the body before the writing
// block (through sequences, in order) reads it, in any branch or loop it holds, or the writing block
// itself reads it. Reading is any use of an access node of the container as a source (also a view or the
// input of a library node). True as well when there is no such write.
bool reads_before_writing(const structured_control_flow::StructuredLoop& map, const std::string& container);

// The device buffer holds nothing when the map starts: going back from the map through the blocks before
// it in its sequence, the first one that uses the buffer only allocates it, with no host copy
// ("TTOffloading" NONE with ALLOC). False when another element comes first, or nothing allocates it.
bool holds_only_its_allocation(const structured_control_flow::ControlFlowNode& map,
                               const std::string& buffer);

}  // namespace krel::tenstorrent
