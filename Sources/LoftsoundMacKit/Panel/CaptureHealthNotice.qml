import QtQuick
import Loftsound.Design
import Loftsound.Panel

// Sound capture has stalled: the engine is restarting it, or has given up. Not interactive.
Item {
    id: root
    property int health: 1
    implicitHeight: body.implicitHeight + 20
    Glass { anchors.fill: parent; radius: 16 }
    Notice {
        id: body
        x: 14; y: 10
        width: root.width - 28
        symbol: PanelText.healthSymbol(root.health)
        title: PanelText.healthTitle(root.health)
        detail: PanelText.healthDetail(root.health)
    }
}
