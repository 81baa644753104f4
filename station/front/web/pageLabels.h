// The station page's labels, when the station prints them: a run's label as
// the SVG its card shows, and a reprint at the person's word. Both read the
// run's first label in the records' outbox (what the records put there with
// the run's end), on a connection of their own; a reprint goes through the
// printer's thread like every label.
#pragma once

#include <string>

#include "front/web/server.h"
#include "label/printQueue.h"

namespace station::web {

// Sets config.labelSvg and config.reprint. `queue` outlives the server.
void serveLabels(ServerConfig &config, const std::string &recordsDir, const label::Layout &layout,
                 label::PrintQueue &queue);

} // namespace station::web
