#pragma once

// The faces that facedetect nodes publish for the nodes of every pipeline, keyed by camera: how
// a detector on one stream (the asynchronous one, which sees copied frames behind the
// face-detection gate) reaches the bokeh and overlay nodes of the other streams, as a device's
// framework carries the latest faces between its streams. Results directed through a pipeline
// (FaceResult in ResultMsg::data) still reach only nodes of that pipeline.
//
// Per camera the board keeps the last kFaceBoardDepth publications, so that a node running
// behind the detector finds the faces of its own frame or of the newest frame before it. Frame
// ids compare across streams: the frames of one capture carry the same frame number on every
// stream, and later captures larger ones.
//
// Thread-safe. Each camera has a lock of its own, held only to copy a pointer in or out; nothing
// is called and no rectangle is copied under it. A detector withdraws its publications when it
// is destroyed, so the board is empty once no session is alive (as resetHost() requires) and a
// new session never applies the faces of an earlier one.

#include <cstddef>
#include <cstdint>

#include "host/nodes/ResultLog.h"

namespace kiv::host {

constexpr size_t kFaceBoardDepth = 16;

// Publishes `faces` (computed on frame faces.frameId of faces.camera) for `owner`, the node that
// computed them.
void publishFaces(const void* owner, FaceResult faces);
// The faces of `camera` published last among those computed on a frame whose id is at most
// `frameId`; false when there are none.
bool boardFaces(uint8_t camera, int32_t frameId, FaceResult* faces);
// Drops what `owner` published.
void withdrawFaces(const void* owner);
// Drops every publication.
void resetFaceBoard();
// Publications held now, over all cameras.
size_t boardSize();

}  // namespace kiv::host
