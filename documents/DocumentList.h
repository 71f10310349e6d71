#pragma once

#include "server/DocumentServer.h"

#include <QString>
#include <cstdint>

namespace dv {

// The documents of the current visit as ReadVisitDocuments filled them,
// element 1 at index 0; after sorting, list-bar item i shows element i.
struct DocumentList {
    TextArray ImageNames;
    TextArray ImageFiles;
    IntArray ImageLevels;
    IntArray ImageTypes;
    IntArray ImageSources;
    TextArray ObjectNames;
    TextArray ObjectFiles;
    IntArray ObjectLevels;
    IntArray ObjectTypes;
    IntArray ObjectSources;
    int16_t ImageCount = 0;
    int16_t ObjectCount = 0;
};

extern DocumentList Documents;

// The current document and the two records that feed it.
struct CurrentDocument {
    QString CurrentDocName;
    int32_t CurrentDocKind = 3; // 1 image, 2 object, 3 none
    int32_t CurrentDocLevel = 3;
    int32_t CurrentDocType = 3;
    int32_t CurrentDocSource = 3;

    QString ShownImageName;
    int32_t ShownImageLevel = 0;
    int32_t ShownImageType = 0;
    int32_t ShownImageSource = 0;

    QString OpenObjectName;
    int32_t OpenObjectLevel = 0;
    int32_t OpenObjectType = 0;
    int32_t OpenObjectSource = 0;
};

extern CurrentDocument CurrentDoc;

// Visits asked back from the archive during this run.
struct OfflineRequests {
    IntArray PendingRequests; // VisitIds, element 1 at index 0
    int16_t PendingCount = 0;
    bool DontAskAgain = false;
};

extern OfflineRequests Offline;

} // namespace dv
