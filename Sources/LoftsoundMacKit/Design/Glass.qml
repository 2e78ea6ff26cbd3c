import QtQuick
import Loftsound.Design

// The translucent surface behind cards, tiles and capsules: a light veil with a hairline edge.
Rectangle {
    color: Theme.glass
    border.color: Theme.glassEdge
    border.width: 1
    antialiasing: true
}
