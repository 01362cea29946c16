#include "video_item.hpp"

#include <QQuickWindow>
#include <QSGSimpleTextureNode>

#include "plugin.hpp"

namespace varko::app {

VideoItem::VideoItem(QQuickItem* parent) : QQuickItem(parent) {
  setFlag(ItemHasContents, true);
  if (auto* p = VarkoVideoPlugin::actual()) {
    connect(p, &VarkoVideoPlugin::fotogramaDisponible, this, [this](qint64 id) {
      if (id == textura_) update();
    });
  }
}

void VideoItem::setTextura(qint64 id) {
  if (id == textura_) return;
  textura_ = id;
  emit texturaChanged();
  update();
}

QSGNode* VideoItem::updatePaintNode(QSGNode* old, UpdatePaintNodeData*) {
  auto* node = static_cast<QSGSimpleTextureNode*>(old);
  // The GUI thread waits while the scene graph syncs: the plugin's map may
  // be read here.
  auto* plugin = VarkoVideoPlugin::actual();
  auto t = plugin ? plugin->textura(textura_) : nullptr;
  auto img = t ? t->ultimo() : nullptr;
  if (!img || img->isNull() || width() <= 0 || height() <= 0) {
    delete node;
    mostrado_.reset();
    return nullptr;
  }
  if (node == nullptr) {
    node = new QSGSimpleTextureNode;
    node->setOwnsTexture(true);
    node->setFiltering(QSGTexture::Linear);
  }
  if (img != mostrado_ || node->texture() == nullptr) {
    node->setTexture(window()->createTextureFromImage(*img));
    mostrado_ = img;
  }
  const QSizeF fit = QSizeF(img->size()).scaled(size(), Qt::KeepAspectRatio);
  node->setRect(QRectF(QPointF((width() - fit.width()) / 2, (height() - fit.height()) / 2), fit));
  return node;
}

}  // namespace varko::app
