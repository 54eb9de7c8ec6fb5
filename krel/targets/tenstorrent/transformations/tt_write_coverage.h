// Whether one offloaded map writes every element of a buffer it only writes. The device holds whole pages
// and the host gets whole pages back, so a buffer that is not copied in returns, wherever the map leaves
// an element alone, whatever the device memory held. The offloading expansion copies such a buffer in
// unless this test holds, and the map dispatcher's kernel fetches its pages on the same condition; both
// ask it of the same map, so the device never returns an element that neither the host nor the map gave.
#pragma once

#include <string>

namespace krel::structured_control_flow {
class StructuredLoop;
}

namespace krel::tenstorrent {

// Every iteration writes container[indvar]: a block of the body, reached through sequences alone (no
// branch, no nested loop), writes one scalar element through a computational memlet whose only index is
// the loop's induction variable, and no break, continue or return can end an iteration early.
bool writes_every_element(structured_control_flow::StructuredLoop& map, const std::string& container);

}  // namespace krel::tenstorrent
