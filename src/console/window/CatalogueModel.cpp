#include "console/window/CatalogueModel.h"

#include <utility>

namespace qm {

CatalogueModel::CatalogueModel(const CatalogueTree& tree, std::vector<QIcon> statePictures,
                               QObject* parent)
    : QAbstractItemModel(parent), m_tree(tree), m_pictures(std::move(statePictures)) {
    refresh();
}

void CatalogueModel::refresh() {
    beginResetModel();
    m_sets.clear();
    m_children.clear();
    m_parent.assign(m_tree.count(), -1);
    m_row.assign(m_tree.count(), 0);
    std::vector<int> setRow(m_tree.count(), -1);
    for (int i = 0; i < m_tree.count(); ++i) {
        const int parent = m_tree.node(i).parent;
        if (parent < 0) {
            setRow[i] = m_row[i] = static_cast<int>(m_sets.size());
            m_sets.push_back(i);
            m_children.emplace_back();
        } else {
            auto& siblings = m_children[setRow[parent]];
            m_parent[i] = parent;
            m_row[i] = static_cast<int>(siblings.size());
            siblings.push_back(i);
        }
    }
    endResetModel();
}

int CatalogueModel::flatIndex(const QModelIndex& index) const {
    return index.isValid() ? static_cast<int>(index.internalId()) : -1;
}

QModelIndex CatalogueModel::indexOf(int flat) const {
    if (flat < 0 || flat >= static_cast<int>(m_row.size())) {
        return {};
    }
    return createIndex(m_row[flat], 0, static_cast<quintptr>(flat));
}

QModelIndex CatalogueModel::index(int row, int column, const QModelIndex& parent) const {
    if (column != 0 || row < 0 || row >= rowCount(parent)) {
        return {};
    }
    const int flat = parent.isValid() ? m_children[m_row[flatIndex(parent)]][row] : m_sets[row];
    return createIndex(row, 0, static_cast<quintptr>(flat));
}

QModelIndex CatalogueModel::parent(const QModelIndex& child) const {
    const int flat = flatIndex(child);
    return flat < 0 ? QModelIndex() : indexOf(m_parent[flat]);
}

int CatalogueModel::rowCount(const QModelIndex& parent) const {
    if (!parent.isValid()) {
        return static_cast<int>(m_sets.size());
    }
    const int flat = flatIndex(parent);
    if (parent.column() != 0 || m_parent[flat] >= 0) {
        return 0;
    }
    return static_cast<int>(m_children[m_row[flat]].size());
}

int CatalogueModel::columnCount(const QModelIndex&) const {
    return 1;
}

QVariant CatalogueModel::data(const QModelIndex& index, int role) const {
    const int flat = flatIndex(index);
    // The tree may have been emptied since the last refresh.
    if (flat < 0 || flat >= m_tree.count()) {
        return {};
    }
    const CatalogueNode& node = m_tree.node(flat);
    switch (role) {
        case Qt::DisplayRole:
        case Qt::ToolTipRole:
            return node.text;
        case Qt::DecorationRole:
            if (node.state >= 0 && node.state < static_cast<int>(m_pictures.size())) {
                return m_pictures[node.state];
            }
            return {};
        default:
            return {};
    }
}

Qt::ItemFlags CatalogueModel::flags(const QModelIndex& index) const {
    return index.isValid() ? Qt::ItemIsEnabled | Qt::ItemIsSelectable : Qt::NoItemFlags;
}

}  // namespace qm
