// The image node types that change or encode frames: bokeh, scale, jpeg and overlay, and their
// registration.

#include "host/nodes/ImageNodes.h"

#include <cstring>
#include <map>

#include <opencv2/core/utility.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "host/nodes/FaceBoard.h"
#include "host/nodes/FrameImage.h"
#include "host/nodes/ImageNodeTypes.h"
#include "host/nodes/NodeParams.h"
#include "host/nodes/ResultLog.h"
#include "host/services/HostNodes.h"
#include "runtime/KivLog.h"
#include "runtime/Mutex.h"

namespace kiv::host {

namespace {

constexpr const char kTag[] = "HostNodes";

// The base of the image nodes: OpenCV reports failures by exception, which must not leave the
// node's worker; a frame it fails on passes on unchanged, with one line.
class ImageNode : public HostNode {
public:
    ImageNode(const std::string& type, const std::string& id) : HostNode(type, id) {}

protected:
    void onProcess(passerRequest& request) final {
        try {
            processImage(request);
        } catch (const std::exception& e) {
            KIV_LOG(kTag, PIPELINE_LOG_ERROR, "%s %s: frame %d: %s", getType().c_str(),
                    mName.c_str(), request.mFrameId, e.what());
        }
    }
    virtual void processImage(passerRequest& request) = 0;
};

// A node that applies faces to its frames: those directed to it through its pipeline (the last
// received per camera) and those on the face board for its frame's camera (FaceBoard.h). When
// both exist, the faces computed on the later frame win, and on the same frame the pipeline's.
// Results arrive on the reporting node's thread, frames on this node's; mMutex guards the faces
// between them.
class FaceUser : public ImageNode {
public:
    FaceUser(const std::string& type, const std::string& id) : ImageNode(type, id) {}

protected:
    // Applies the faces known for the frame's camera (none: an empty list) to the frame.
    virtual void applyFaces(FrameImage& image, const std::vector<cv::Rect>& faces) = 0;

    void processImage(passerRequest& request) final {
        FrameImage image;
        if (!requestImage(request, image)) {
            return;
        }
        std::vector<cv::Rect> faces;
        facesFor(request, image, faces);
        applyFaces(image, faces);
    }

    void onResult(ResultMsg& msg) override {
        if (msg.data == nullptr || msg.event != ResultReady) {
            return;
        }
        const auto* result = static_cast<const FaceResult*>(msg.data);
        if (result->magic != kFaceResultTag) {
            return;
        }
        MutexLock lock(mMutex);
        // At most one entry per camera index.
        mFaces[result->camera] = *result;
    }

    // The faces to apply to `image`, in its coordinates; false when none are known for its
    // camera. Records the application.
    bool facesFor(const passerRequest& request, const FrameImage& image,
                  std::vector<cv::Rect>& rects) {
        const uint8_t camera = image.buffer->mDesc->cameraId;
        FaceResult faces;
        bool have = false;
        {
            MutexLock lock(mMutex);
            auto found = mFaces.find(camera);
            if (found != mFaces.end()) {
                faces = found->second;
                have = true;
            }
        }
        FaceResult posted;
        const bool onBoard = boardFaces(camera, request.mFrameId, &posted);
        const bool fromBoard = onBoard && (!have || posted.frameId > faces.frameId);
        if (fromBoard) {
            faces = std::move(posted);
        } else if (!have) {
            return false;
        }
        const double sx = faces.frameWidth > 0 ? double(image.width) / faces.frameWidth : 1;
        const double sy = faces.frameHeight > 0 ? double(image.height) / faces.frameHeight : 1;
        AppliedResult applied;
        applied.node = mName;
        applied.computedFrame = faces.frameId;
        applied.appliedFrame = request.mFrameId;
        applied.source = faces.source;
        applied.via = fromBoard ? "board" : "pipeline";
        const cv::Rect bounds(0, 0, image.width, image.height);
        for (const FaceRect& f : faces.faces) {
            const cv::Rect r =
                cv::Rect(int(f.x * sx), int(f.y * sy), int(f.width * sx), int(f.height * sy)) &
                bounds;
            if (r.area() > 0) {
                rects.push_back(r);
                applied.faces.push_back({r.x, r.y, r.width, r.height});
            }
        }
        recordApplied(std::move(applied));
        return true;
    }

private:
    Mutex mMutex;
    std::map<uint8_t, FaceResult> mFaces KIV_GUARDED_BY(mMutex);
};

// Blurs the frame outside the faces: the planes are blurred at a quarter of their size (the
// blur of a portrait background needs no more detail) and scaled back, then the faces are copied
// back from the sharp frame.
class BokehNode : public FaceUser {
public:
    BokehNode(const std::string& type, const std::string& id) : FaceUser(type, id) {}

protected:
    void applyFaces(FrameImage& image, const std::vector<cv::Rect>& faces) override {
        const int strength = static_cast<int>(numberParam(hostParams(), "strength", 8));
        blurPlane(image.luma, faces, 1, strength);
        blurPlane(image.chroma, faces, 2, strength);
    }

private:
    void blurPlane(cv::Mat& plane, const std::vector<cv::Rect>& faces, int divisor, int strength) {
        const cv::Size reduced(std::max(1, plane.cols / 4), std::max(1, plane.rows / 4));
        cv::resize(plane, mSmall, reduced, 0, 0, cv::INTER_AREA);
        const int kernel = std::max(1, strength / divisor) * 2 + 1;
        cv::blur(mSmall, mSmall, cv::Size(kernel, kernel));
        std::vector<cv::Mat> sharp;
        for (const cv::Rect& face : faces) {
            const cv::Rect r(face.x / divisor, face.y / divisor, face.width / divisor,
                             face.height / divisor);
            sharp.push_back(plane(r & cv::Rect(0, 0, plane.cols, plane.rows)).clone());
        }
        cv::resize(mSmall, plane, plane.size(), 0, 0, cv::INTER_LINEAR);
        for (size_t i = 0; i < faces.size(); ++i) {
            const cv::Rect r(faces[i].x / divisor, faces[i].y / divisor, faces[i].width / divisor,
                             faces[i].height / divisor);
            sharp[i].copyTo(plane(r & cv::Rect(0, 0, plane.cols, plane.rows)));
        }
    }

    // Working plane of the worker thread (an inline node may run on several: then per call).
    thread_local static cv::Mat mSmall;
};

thread_local cv::Mat BokehNode::mSmall;

// Resizes its input into its output, or into a frame of its own of the configured size when the
// request carries one buffer for both (as a context's requests do).
class ScaleNode : public ImageNode {
public:
    ScaleNode(const std::string& type, const std::string& id) : ImageNode(type, id) {}

protected:
    void processImage(passerRequest& request) override {
        FrameImage from;
        if (request.mInputBuffers.empty() || !frameImage(request.mInputBuffers.front(), from)) {
            return;
        }
        FrameImage to;
        if (!request.mOutputBuffers.empty() && request.mOutputBuffers.front() != from.buffer &&
            frameImage(request.mOutputBuffers.front(), to)) {
            resizeFrame(from, to);
            return;
        }
        const int width =
            static_cast<int>(numberParam(hostParams(), "width", from.width / 2.0)) & ~1;
        const int height =
            static_cast<int>(numberParam(hostParams(), "height", from.height / 2.0)) & ~1;
        thread_local cv::Mat own;
        own.create(height * 3 / 2, width, CV_8UC1);
        to.width = width;
        to.height = height;
        to.planes = own;
        to.luma = own.rowRange(0, height);
        to.chroma = cv::Mat(height / 2, width / 2, CV_8UC2, own.data + size_t(width) * height);
        resizeFrame(from, to);
    }
};

// Encodes its frame as JPEG; the encoded size is its result.
class JpegNode : public ImageNode {
public:
    JpegNode(const std::string& type, const std::string& id) : ImageNode(type, id) {}

protected:
    void processImage(passerRequest& request) override {
        FrameImage image;
        if (!requestImage(request, image)) {
            return;
        }
        thread_local cv::Mat bgr;
        thread_local std::vector<uchar> encoded;
        cv::cvtColor(image.planes, bgr, cv::COLOR_YUV2BGR_NV12);
        const int quality = static_cast<int>(numberParam(hostParams(), "quality", 90));
        encoded.clear();
        cv::imencode(".jpg", bgr, encoded, {cv::IMWRITE_JPEG_QUALITY, quality});
        ComputedResult result;
        result.node = mName;
        result.frameId = request.mFrameId;
        result.frameWidth = image.width;
        result.frameHeight = image.height;
        result.value = static_cast<int64_t>(encoded.size());
        recordComputed(std::move(result));
    }
};

// Draws the faces it last received as white rectangles into the luma plane.
class OverlayNode : public FaceUser {
public:
    OverlayNode(const std::string& type, const std::string& id) : FaceUser(type, id) {}

protected:
    void applyFaces(FrameImage& image, const std::vector<cv::Rect>& faces) override {
        const int thickness = static_cast<int>(numberParam(hostParams(), "thickness", 3));
        for (const cv::Rect& face : faces) {
            cv::rectangle(image.luma, face, cv::Scalar(255), thickness);
        }
    }
};

}  // namespace

std::unique_ptr<Node> makeBokehNode(const std::string& type, const std::string& id) {
    return std::make_unique<BokehNode>(type, id);
}
std::unique_ptr<Node> makeScaleNode(const std::string& type, const std::string& id) {
    return std::make_unique<ScaleNode>(type, id);
}
std::unique_ptr<Node> makeJpegNode(const std::string& type, const std::string& id) {
    return std::make_unique<JpegNode>(type, id);
}
std::unique_ptr<Node> makeOverlayNode(const std::string& type, const std::string& id) {
    return std::make_unique<OverlayNode>(type, id);
}

void registerImageNodeTypes() {
    // Each node already runs on a worker of its own, and the pipelines' workers share the cores:
    // OpenCV's thread pool on top of them would only oversubscribe the cores (and its
    // synchronisation is invisible to the thread sanitizer). Every OpenCV call of a node runs
    // on that node's thread.
    cv::setNumThreads(1);
    addBuiltinNodeType("facedetect", makeFaceDetectNode);
    addBuiltinNodeType("bokeh", makeBokehNode);
    addBuiltinNodeType("scale", makeScaleNode);
    addBuiltinNodeType("jpeg", makeJpegNode);
    addBuiltinNodeType("overlay", makeOverlayNode);
}

}  // namespace kiv::host
