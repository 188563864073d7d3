#pragma once

#include <QAbstractItemModel>
#include <QIcon>
#include <vector>

#include "catalogue/CatalogueTree.h"
#include "session/tracking/TrackingView.h"

namespace qm {

// The catalogue tree as the tree view shows it. The view's structure is taken from the tree at
// refresh(); texts and states are read from the tree each time they are drawn.
class CatalogueModel : public QAbstractItemModel {
    Q_OBJECT
public:
    // statePictures: 0 present, 1 missing, then 2 applied, 3 changed and 4 interrupted for the
    // tracking view.
    CatalogueModel(const CatalogueTree& tree, std::vector<QIcon> statePictures,
                   QObject* parent = nullptr);

    // Call after the tree was filled or emptied.
    void refresh();
    // Script pictures and tooltips also show what the view says; none shows the tree alone.
    void setTracking(const TrackingView* view);
    // Call after the view changed: pictures and tooltips are drawn again.
    void trackingChanged();

    // The flat index of an item, or -1.
    int flatIndex(const QModelIndex& index) const;
    QModelIndex indexOf(int flat) const;

    QModelIndex index(int row, int column, const QModelIndex& parent = {}) const override;
    QModelIndex parent(const QModelIndex& child) const override;
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

private:
    QVariant picture(int flat) const;
    QVariant toolTip(int flat) const;

    const CatalogueTree& m_tree;
    const TrackingView* m_tracking = nullptr;
    std::vector<QIcon> m_pictures;
    std::vector<int> m_sets;                   // flat indexes of the set nodes
    std::vector<std::vector<int>> m_children;  // per set row: flat indexes of its scripts
    std::vector<int> m_parent;                 // per flat index: the parent's flat index or -1
    std::vector<int> m_row;                    // per flat index: row among its siblings
};

}  // namespace qm
