#pragma once

// The host node types that work on the pixels of NV12 frames (OpenCV), next to the built-in
// passthrough:
//   "facedetect"  a cascade on the (scaled) luma plane; reports a FaceResult (ResultLog.h) to the
//                 node that the face-detection target, its "target" parameter or a plugin case
//                 names, and publishes {"FdSDKFlag", {1}} on gKivMsgBus when a frame is done.
//                 params: "cascade" (file), "scale" (0 < s <= 1, of the luma plane the cascade
//                 looks at), "min_face" (pixels of the frame), "target", "publish" (true: also
//                 publishes the faces on the face board for the nodes of every pipeline,
//                 FaceBoard.h).
//   "bokeh"       keeps the faces of its frame's camera sharp (the last received, or the face
//                 board's when they were computed on a later frame) and blurs the rest.
//                 params: "strength" (1..64, blur radius in pixels of a quarter-size frame).
//   "scale"       resizes its input into its output when they differ, else into a frame of
//                 "width" x "height" that it keeps. params: "width", "height".
//   "jpeg"        encodes its frame; the encoded size is its result. params: "quality" (1..100).
//   "overlay"     draws the faces (as bokeh finds them) into the luma plane. params: "thickness".
// Every type also takes "inline" and, as a root node, its camera index under its own id.

#include <string>
#include <vector>

#include "framework/ConfigRecords.h"

namespace kiv::host {

// Adds the image node types to the built-in node types (resetNodeRegistry() keeps them).
// Idempotent.
void registerImageNodeTypes();

// opencv-data's frontal-face cascade.
std::string defaultCascadePath();

// One problem of an image node's params: the key concerned ("" for params as a whole), what is
// wrong and how to fix it.
struct ParamProblem {
    std::string key;
    std::string message;
    std::string hint;
};

// The problems of `node`'s params when it is of an image node type (none for other types):
// unknown keys, wrong types, values out of range, a cascade file that is missing or does not
// load.
std::vector<ParamProblem> checkImageNodeParams(const node_info_t& node);
bool isImageNodeType(const std::string& type);

}  // namespace kiv::host
