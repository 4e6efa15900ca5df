#include "OwnCameraLayout.h"

#include <algorithm>

namespace FSpace::Client {

CamSize OwnCameraSizes::initialHUDContentSize() const
{
    return hasVideoSize() ? video : item;
}

CamSize OwnCameraSizes::preferredHUDContentSizeForMaxWidth(double width) const
{
    if (!hasVideoSize())
        return item;
    const double around = item.height - preview.height;
    const double previewWidth = width - (item.width - preview.width);
    return {width, around + previewWidth * video.height / video.width};
}

double OwnCameraSizes::fixHUDAspectRatio() const
{
    return video.height == 0 ? 0.0 : video.width / video.height;
}

double cameraMenuWidth(double cameraMenuX, double rightNeighbourX)
{
    return std::max(0.0, rightNeighbourX - 2 * cameraMenuX);
}

}  // namespace FSpace::Client
