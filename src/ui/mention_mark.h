#pragma once

// The look of a message that mentions the member: a warm tint and an
// amber bar along the bubble's left edge.

namespace quorrin {

class MessageBubble;

void mark_mention(MessageBubble* bubble);
bool is_marked_mention(const MessageBubble* bubble);

} // namespace quorrin
