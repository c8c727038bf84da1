// The facedetect node type: a cascade on the scaled luma plane of each frame.

#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>

#include "host/nodes/FaceBoard.h"
#include "host/nodes/FrameImage.h"
#include "host/nodes/ImageNodeTypes.h"
#include "host/nodes/ImageNodes.h"
#include "host/nodes/NodeParams.h"
#include "host/nodes/ResultLog.h"
#include "host/services/HostNodes.h"
#include "runtime/KivLog.h"
#include "runtime/Mutex.h"

namespace kiv::host {

namespace {

constexpr const char kTag[] = "HostNodes";

// Finds faces, reports them to the node it is paired with (and with "publish" true to the face
// board, for the nodes of every pipeline) and reopens the asynchronous gate by publishing the
// face-detection flag. The cascade is loaded when the node is configured (or on first use, for a
// node that never is); requests of an inline node may arrive on several threads, so detection is
// serialised by mMutex.
class FaceDetectNode : public HostNode {
public:
    FaceDetectNode(const std::string& type, const std::string& id) : HostNode(type, id) {}
    // The node's worker has stopped (NodeCreator's deleter): nothing publishes any more.
    ~FaceDetectNode() override { withdrawFaces(this); }
    FaceDetectNode(const FaceDetectNode&) = delete;
    FaceDetectNode& operator=(const FaceDetectNode&) = delete;

protected:
    // The cascade is read while the session is made, not on the first frame: reading it takes
    // a long time (a tenth of a second and more under a sanitizer), and a frame's work is what a
    // stop waits for.
    void onConfigure() override {
        HostNode::onConfigure();
        MutexLock lock(mMutex);
        if (!loadLocked()) {
            return;
        }
        // The first detection also sets up what every later one reuses; done here for the same
        // reason.
        try {
            std::vector<cv::Rect> none;
            mCascade.detectMultiScale(cv::Mat(64, 64, CV_8UC1, cv::Scalar(0)), none);
        } catch (const cv::Exception&) {
            // A frame's detection reports what fails.
        }
    }

    void onProcess(passerRequest& request) override {
        FaceResult result;
        result.source = mName;
        result.frameId = request.mFrameId;
        FrameImage image;
        if (requestImage(request, image)) {
            result.camera = image.buffer->mDesc->cameraId;
            result.frameWidth = image.width;
            result.frameHeight = image.height;
            if (!detect(image, result.faces)) {
                result.faces.clear();
            }
        }
        ComputedResult computed;
        computed.node = mName;
        computed.frameId = result.frameId;
        computed.frameWidth = result.frameWidth;
        computed.frameHeight = result.frameHeight;
        computed.faces = result.faces;
        computed.hasFaces = true;
        recordComputed(std::move(computed));
        if (flagParam(hostParams(), "publish") && image.buffer != nullptr) {
            publishFaces(this, result);
        }
        reportFaceDetection(textParam(hostParams(), "target", ""), request.mFrameId,
                            static_cast<int32_t>(result.faces.size()), &result);
    }

private:
    // False (with one line) when OpenCV fails on the frame.
    bool detect(const FrameImage& image, std::vector<FaceRect>& faces) {
        MutexLock lock(mMutex);
        if (!loadLocked()) {
            return false;
        }
        try {
            detectLocked(image, faces);
        } catch (const cv::Exception& e) {
            KIV_LOG(kTag, PIPELINE_LOG_ERROR, "facedetect %s: frame %d: %s", mName.c_str(),
                    image.buffer->mDesc->frameId, e.what());
            return false;
        }
        return true;
    }

    void detectLocked(const FrameImage& image, std::vector<FaceRect>& faces) KIV_REQUIRES(mMutex) {
        const double scale = numberParam(hostParams(), "scale", 0.5);
        const double minFace = numberParam(hostParams(), "min_face", 40);
        if (scale < 1) {
            cv::resize(image.luma, mSmall, cv::Size(), scale, scale, cv::INTER_AREA);
        } else {
            image.luma.copyTo(mSmall);
        }
        const int side = std::max(1, static_cast<int>(minFace * scale));
        std::vector<cv::Rect> found;
        // Steps of 20 % between window sizes and four neighbours: what a preview-rate detector
        // affords, and still one hit per face on portraits.
        mCascade.detectMultiScale(mSmall, found, 1.2, 4, 0, cv::Size(side, side));
        for (const cv::Rect& r : found) {
            faces.push_back({static_cast<int>(r.x / scale), static_cast<int>(r.y / scale),
                             static_cast<int>(r.width / scale),
                             static_cast<int>(r.height / scale)});
        }
    }

    bool loadLocked() KIV_REQUIRES(mMutex) {
        if (mLoaded || mFailed) {
            return mLoaded;
        }
        const std::string path = textParam(hostParams(), "cascade", defaultCascadePath());
        try {
            mLoaded = mCascade.load(path);
        } catch (const cv::Exception&) {
            mLoaded = false;
        }
        if (!mLoaded) {
            mFailed = true;
            KIV_LOG(kTag, PIPELINE_LOG_ERROR, "facedetect %s: cascade \"%s\" does not load",
                    mName.c_str(), path.c_str());
        }
        return mLoaded;
    }

    Mutex mMutex;
    cv::CascadeClassifier mCascade KIV_GUARDED_BY(mMutex);
    // The scaled luma plane the cascade looks at. (Not equalised: on a frame whose background
    // dominates the histogram, equalising flattens the face and the cascade misses it.)
    cv::Mat mSmall KIV_GUARDED_BY(mMutex);
    bool mLoaded KIV_GUARDED_BY(mMutex) = false;
    bool mFailed KIV_GUARDED_BY(mMutex) = false;
};

}  // namespace

std::unique_ptr<Node> makeFaceDetectNode(const std::string& type, const std::string& id) {
    return std::make_unique<FaceDetectNode>(type, id);
}

}  // namespace kiv::host
