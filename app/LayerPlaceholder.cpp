// Placeholder until the layer has sources of its own.
namespace kv { [[maybe_unused]] static int appLayerPlaceholder; }
