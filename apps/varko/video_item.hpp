// The item that shows a video texture's newest picture, scaled to fit the
// item with its proportions kept.
#pragma once

#include <QImage>
#include <QQuickItem>

#include <memory>

namespace varko::app {

class VideoItem : public QQuickItem {
  Q_OBJECT
  Q_PROPERTY(qint64 textura READ textura WRITE setTextura NOTIFY texturaChanged)

 public:
  explicit VideoItem(QQuickItem* parent = nullptr);

  qint64 textura() const { return textura_; }
  void setTextura(qint64 id);

 signals:
  void texturaChanged();

 protected:
  QSGNode* updatePaintNode(QSGNode* old, UpdatePaintNodeData* data) override;

 private:
  qint64 textura_ = 0;
  // The picture the node shows, so that an unchanged one is not uploaded again.
  std::shared_ptr<const QImage> mostrado_;
};

}  // namespace varko::app
