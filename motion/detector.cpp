#include "detector.h"

#include <cmath>

#include <opencv2/imgproc.hpp>

#include "picture.h"

namespace morvane::motion {
namespace {

constexpr int kHistory = 120;
// The first pictures build the background: picture n is learned with rate
// 1/n, so the first replaces the model and the first 20 weigh equally. Only
// after them is a finding trusted.
constexpr int kWarmUp = 20;

cv::Ptr<cv::BackgroundSubtractor> newSubtractor(const DetectorArguments& args) {
  // f raises each engine's foreground threshold above its base as the
  // sensitivity falls: 0 at sensitivity 100, 39.6 at sensitivity 1.
  double f = (100 - args.sensitivity) * 0.4;
  switch (args.engine) {
    case Engine::Mog2:
      return cv::createBackgroundSubtractorMOG2(kHistory, f + 4, /*detectShadows=*/false);
    case Engine::Knn:
      return cv::createBackgroundSubtractorKNN(kHistory, (f + 8) * (f + 8), /*detectShadows=*/false);
  }
  return nullptr;
}

cv::Mat zoneMask(const std::string& zones) {
  cv::Mat mask(kHeight, kWidth, CV_8UC1);
  for (int y = 0; y < kHeight; y++) {
    unsigned char* row = mask.ptr<unsigned char>(y);
    for (int x = 0; x < kWidth; x++) row[x] = zones[zoneCell(x, y)] == '1' ? 255 : 0;
  }
  return mask;
}

}  // namespace

MotionDetector::MotionDetector(const DetectorArguments& args)
    : subtractor_(newSubtractor(args)),
      minPixels_(std::ceil(kPictureBytes * args.minArea / 100)),
      picture_(kHeight, kWidth, CV_8UC1),
      zoneMask_(zoneMask(args.zones)),
      element_(cv::getStructuringElement(cv::MORPH_RECT, cv::Size(3, 3), cv::Point(-1, -1))),
      foreground_(kHeight, kWidth, CV_8UC1),
      labels_(kHeight, kWidth, CV_32S) {}

Finding MotionDetector::step() {
  pictures_++;
  double rate = pictures_ <= kWarmUp ? 1.0 / pictures_ : 1.0 / kHistory;
  subtractor_->apply(picture_, foreground_, rate);

  // The mask goes on before the opening, so a region cut by a zone border
  // is judged by its watched part. An opening never grows a region, so the
  // second intersection is a guard that keeps the result inside the zones
  // whatever the border handling does.
  cv::bitwise_and(foreground_, zoneMask_, foreground_);
  cv::morphologyEx(foreground_, foreground_, cv::MORPH_OPEN, element_, cv::Point(-1, -1), 1, cv::BORDER_CONSTANT,
                   cv::morphologyDefaultBorderValue());
  cv::bitwise_and(foreground_, zoneMask_, foreground_);
  int count = cv::connectedComponentsWithStats(foreground_, labels_, stats_, centroids_, 8, CV_32S);

  // Label 0 is the background. Labels follow scan order, so on equal areas
  // the region that starts first (top to bottom, left to right) wins.
  int best = 0;
  int bestArea = 0;
  for (int label = 1; label < count; label++) {
    int area = stats_.at<int>(label, cv::CC_STAT_AREA);
    if (area > bestArea) {
      best = label;
      bestArea = area;
    }
  }

  Finding f;
  f.score = 100.0 * bestArea / kPictureBytes;
  f.ready = pictures_ > kWarmUp;
  f.active = f.ready && bestArea >= minPixels_;
  if (best != 0) {
    f.box = cv::Rect(stats_.at<int>(best, cv::CC_STAT_LEFT), stats_.at<int>(best, cv::CC_STAT_TOP),
                     stats_.at<int>(best, cv::CC_STAT_WIDTH), stats_.at<int>(best, cv::CC_STAT_HEIGHT));
  }
  return f;
}

}  // namespace morvane::motion
