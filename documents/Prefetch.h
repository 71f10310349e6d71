#pragma once

#include "viewer/PageDecode.h"

#include <QString>
#include <optional>

namespace dv {

// Images of the current visit read ahead of the user: while a page is shown
// its neighbours in the image group are fetched, decoded and filtered on
// worker threads, so that turning to one shows it at once. A page read ahead
// is only ever handed out for the visit, server and file it was read for.

// Starts reading ahead the images before and after `position` (1-based in
// the image group) at the zoom `factor`, and forgets any other page.
void PrefetchAround(int position, float factor);
// The page of `fileName` read ahead for the current visit once it is ready
// (waiting briefly while it is on its way), or nothing: then the caller
// fetches it the usual way. A page handed out is forgotten here.
std::optional<PreparedPage> TakePrefetched(const QString& fileName);
// Forgets every page read ahead and stops the reads on their way (another
// visit, the view emptied, log off).
void CancelPrefetch();
// Waits until no read ahead is on its way (tests, benchmarks).
void WaitForPrefetch();

} // namespace dv
