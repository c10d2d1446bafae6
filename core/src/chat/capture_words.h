// The fixed word tables of chat::capture, lower case, compared byte for byte.
#pragma once

#include <array>
#include <string_view>

namespace tolvar::chat::capture {

inline constexpr auto REMEMBER_PHRASES = std::to_array<std::string_view>({
    "please remember that", "please remember", "remember that", "remember this", "remember", "note that",
    "keep in mind that", "keep in mind", "don't forget that", "dont forget that", "تذكر أن", "تذكّر أن", "تذكر",
    "تذكّر", "اتذكر", "لا تنسى أن", "لا تنس أن", "لا تنسَ أن", "ضع في بالك أن", "سجل أن", "سجّل أن"
});
inline constexpr auto FILLER_WORDS = std::to_array<std::string_view>({
    "it", "that", "this", "please", "ذلك", "هذا"
});
inline constexpr auto STATEMENT_VERBS = std::to_array<std::string_view>({
    "am", "is", "are", "was", "were", "be", "been", "has", "have", "had", "does", "do", "did", "will", "can", "like",
    "likes", "love", "loves", "prefer", "prefers", "enjoy", "enjoys", "live", "lives", "work", "works", "want",
    "wants", "need", "needs", "use", "uses", "speak", "speaks", "study", "studies", "play", "plays", "own", "owns",
    "eat", "eats", "drink", "drinks", "go", "goes", "visit", "visits", "teach", "teaches", "run", "runs", "hate",
    "hates"
});
inline constexpr auto FIRST_PERSON_WORDS = std::to_array<std::string_view>({
    "i", "im", "my", "me", "we", "us", "i'm", "ive", "i'd", "our", "i've", "i'll", "mine", "ours", "we're", "we've",
    "we'll", "myself", "أنا", "انا", "اسمي", "لدي", "عندي", "أحب", "احب", "أفضل", "افضل", "أعيش", "اعيش", "أسكن",
    "اسكن", "أعمل", "اعمل", "زوجتي", "زوجي", "ابني", "ابنتي", "أخي", "أختي", "أمي", "أبي", "بلدي", "عملي", "سأ",
    "سوف"
});
inline constexpr auto LEADING_FILLERS = std::to_array<std::string_view>({
    "ok", "hi", "so", "hey", "now", "and", "okay", "also", "then", "just", "hello", "please", "kindly"
});
inline constexpr auto STOP_WORDS = std::to_array<std::string_view>({
    "a", "an", "the", "and", "or", "but", "if", "of", "to", "in", "on", "at", "by", "for", "with", "about", "as",
    "from", "into", "than", "then", "so", "that", "this", "these", "those", "it", "its", "is", "are", "was", "were",
    "be", "been", "being", "am", "do", "does", "did", "done", "have", "has", "had", "having", "will", "would",
    "shall", "should", "can", "could", "may", "might", "must", "not", "no", "yes", "what", "what's", "who", "whom",
    "whose", "where", "when", "why", "how", "which", "i", "i'm", "i've", "i'll", "i'd", "me", "my", "mine", "myself",
    "we", "our", "ours", "us", "you", "your", "yours", "he", "she", "they", "them", "his", "her", "their", "person",
    "person's", "persons", "user", "know", "tell", "please", "any", "some", "there", "here", "just", "very", "also",
    "too", "all", "one", "up", "out", "over", "again", "still", "now", "get", "got", "like", "love", "say", "said",
    "في", "من", "إلى", "الى", "على", "عن", "أن", "ان", "هل", "ما", "ماذا", "أنا", "انا", "لي", "هو", "هي"
});
inline constexpr auto CONTRACTIONS = std::to_array<std::string_view>({
    "don't", "doesn't", "didn't", "won't", "can't", "couldn't", "shouldn't", "wouldn't", "isn't", "aren't", "wasn't",
    "weren't", "haven't", "hasn't", "hadn't", "that's", "it's", "there's", "here's", "you're", "you've", "you'd",
    "you'll", "we're", "we've", "we'd", "we'll", "they're", "they've", "he's", "she's", "let's", "im", "dont",
    "thats", "cant"
});
inline constexpr auto VAGUE_WORDS = std::to_array<std::string_view>({
    "something", "someone", "somebody", "anything", "anyone", "anybody", "everything", "everyone", "nothing",
    "thing", "things", "stuff", "it", "this", "that", "these", "those", "here", "there", "one", "ones", "them",
    "else", "way", "kind", "sort", "bit"
});
inline constexpr auto OPINION_WORDS = std::to_array<std::string_view>({
    "find", "finds", "found", "think", "thinks", "thought", "feel", "feels", "felt", "seem", "seems", "seemed",
    "like", "likes", "liked", "love", "loves", "loved", "hate", "hates", "dislike", "dislikes", "prefer", "prefers",
    "want", "wants", "stand", "agree", "agrees", "see", "sees", "understand", "understands", "guess", "suppose",
    "believe", "mean", "meant", "cool", "nice", "great", "awesome", "good", "bad", "fine", "interesting", "neat",
    "fun", "funny", "weird", "odd", "strange", "ok", "okay", "alright", "amazing", "wonderful", "horrible",
    "terrible", "boring", "helpful", "useful", "right", "true", "fair", "sense", "makes", "make", "made", "pretty",
    "really", "super", "totally", "quite", "maybe", "probably", "actually", "definitely", "certainly", "much", "lot",
    "lots", "well", "sure"
});
inline constexpr auto CHIT_CHAT_PHRASES = std::to_array<std::string_view>({
    "hi", "hii", "hiii", "hey", "hey there", "hi there", "hello", "hello there", "hey you", "hey buddy", "hi buddy",
    "hey pal", "hey mate", "hey dude", "hey bro", "hiya", "howdy", "yo", "sup", "wassup", "morning", "good morning",
    "good afternoon", "good evening", "good day", "how are you", "how are you doing", "how do you do",
    "how is it going", "how's it going", "how are things", "how goes", "you good", "you ok", "you okay", "what's up",
    "whats up", "what is up", "greetings", "welcome", "thanks", "thank you", "thankyou", "thanks a lot",
    "thanks so much", "thank you so much", "cheers", "ty", "tysm", "bye", "bye bye", "goodbye", "good bye",
    "goodnight", "good night", "see you", "see ya", "see you later", "see you soon", "talk later",
    "talk to you later", "later", "cya", "ok", "okay", "k", "kk", "okie", "yes", "yeah", "yep", "yup", "no", "nope",
    "nah", "maybe", "sure", "fine", "great", "nice", "cool", "awesome", "wow", "hmm", "hm", "mmm", "oops", "ah",
    "oh", "ohh", "huh", "haha ok", "ok thanks", "okay thanks", "k thanks", "yes please", "no thanks", "no thank you",
    "sounds good", "sound good", "got it", "understood", "noted", "perfect", "cool thanks", "haha", "hahaha",
    "hahahaha", "hehe", "hehehe", "lol", "lmao", "rofl", "lolol", "haha lol", "test", "testing", "test test",
    "test123", "asdf", "asdfgh", "qwerty", "aaa", "abc", "asdasd", "asd", "xyz", "lorem ipsum", "123", "1234",
    "مرحبا", "اهلا", "أهلا", "هلا", "السلام", "السلام عليكم", "كيف حالك", "شكرا", "مع السلامة", "نعم", "لا", "حسنا",
    "هههه", "hallo", "danke", "tschüss", "wie geht's", "wie geht es dir", "gut", "super", "ok danke", "hola",
    "gracias", "adiós", "adios", "buenos días", "buenas tardes", "buenas noches", "cómo estás", "como estas", "vale",
    "gracias por todo", "bonjour", "salut", "merci", "au revoir", "ça va", "ca va", "comment ça va", "bien",
    "d'accord", "ok merci", "नमस्ते", "धन्यवाद", "आप कैसे हैं", "ठीक है", "अलविदा", "हाय", "halo", "terima kasih",
    "apa kabar", "selamat pagi", "selamat malam", "baik", "oke", "こんにちは", "ありがとう", "おはよう", "さようなら", "おやすみ", "どうも",
    "了解", "oi", "obrigado", "obrigada", "valeu", "tchau", "bom dia", "boa noite", "tudo bem", "merhaba", "selam",
    "teşekkürler", "teşekkür ederim", "görüşürüz", "iyi geceler", "nasılsın", "السلام وعلیکم", "شکریہ", "الوداع",
    "ٹھیک ہے", "ہائے", "你好", "谢谢", "早上好", "晚上好", "再见", "最近怎么样", "好的", "没事"
});
inline constexpr auto INTERJECTIONS = std::to_array<std::string_view>({
    "ok", "no", "hi", "hmm", "mmm", "lol", "wow", "aaa", "yes", "hey", "bye", "haha", "hehe", "oops", "test", "asdf",
    "hello", "asdasd"
});
inline constexpr auto QUESTION_WORDS = std::to_array<std::string_view>({
    "what", "what's", "whats", "who", "who's", "whom", "whose", "where", "where's", "when", "why", "how", "how's",
    "which", "do", "does", "did", "can", "could", "would", "will", "should", "is", "are", "am", "was", "were",
    "have", "has", "shall", "may", "might", "isn't", "aren't", "don't", "doesn't", "didn't", "can't", "won't",
    "wouldn't"
});
inline constexpr auto REQUEST_VERBS = std::to_array<std::string_view>({
    "write", "name", "list", "give", "tell", "make", "create", "explain", "translate", "summarize", "summarise",
    "show", "generate", "draw", "compose", "describe", "find", "calculate", "compute", "convert", "fix", "debug",
    "rewrite", "edit", "suggest", "recommend", "help", "say", "define", "compare", "plan", "draft", "answer",
    "solve", "print", "count", "sort", "provide", "build", "code", "implement", "search", "look", "check", "read",
    "review", "analyse", "analyze", "brainstorm", "outline", "pick", "choose", "select", "add", "remove", "delete",
    "run", "use", "put", "continue", "repeat", "stop", "ignore", "pretend", "imagine", "let's", "lets", "think",
    "try", "start", "finish", "improve", "shorten", "expand", "paraphrase", "proofread", "correct", "format",
    "return", "output", "respond", "reply", "elaborate", "simplify", "teach", "walk", "discuss", "tabulate",
    "classify", "extract", "اكتب", "اذكر", "اشرح", "ترجم", "لخص", "لخّص", "أعطني", "اعطني", "قل", "عدد", "صف"
});
inline constexpr auto ADVICE_VERBS = std::to_array<std::string_view>({
    "plan", "pick", "find", "help", "draft", "choose", "suggest", "recommend"
});
inline constexpr auto LINKING_WORDS = std::to_array<std::string_view>({
    "is", "of", "are", "was", "for", "has", "had", "were", "from", "have", "ends", "means", "takes", "costs",
    "starts"
});
inline constexpr auto CODE_PHRASES = std::to_array<std::string_view>({
    "code block", "python code", "code that", "function that", "script that", "program that"
});
inline constexpr auto CODE_VERBS = std::to_array<std::string_view>({
    "sort", "sorts", "print", "prints", "write", "writes", "return", "returns", "generate", "generates"
});
inline constexpr auto WISH_VERBS = std::to_array<std::string_view>({
    "ask", "want", "need", "like", "wish", "wanna", "expect"
});

}  // namespace tolvar::chat::capture
