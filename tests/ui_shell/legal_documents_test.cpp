/*
 * Pins the order, titles and opening lines of the three legal texts, and the names they share with
 * the program.
 */
#include "core/config.h"
#include "ui/shell/legal_documents.h"
#include "core/text.h"

#include <gtest/gtest.h>

using namespace zorvan;

TEST(LegalDocuments, OrderHeadingsAndNames) {
    const auto& docs = legal::LEGAL_DOCUMENTS();
    ASSERT_EQ(docs.size(), 3u);
    const char* labels[] = {"协议版本：", "政策版本：", "文件版本："};
    const char* titles[] = {"用户服务协议", "隐私政策", "AI生成内容与第三方服务特别提示"};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(docs[i].first, titles[i]);
        std::string head = std::string("《") + titles[i] + "》\n\n更新日期：2026年9月17日\n生效日期：2026年9月17日\n" +
                           labels[i] + "2026-09-17\n\n";
        // Only the opening is compared; a text shorter than the expected head yields a shorter
        // string and fails the check.
        EXPECT_EQ(docs[i].second.substr(0, head.size()), head) << titles[i];
        EXPECT_TRUE(text::contains(docs[i].second, "Tollmere"));
        EXPECT_TRUE(text::contains(docs[i].second, "一、"));
        // The texts must hold no markup tags.
        EXPECT_FALSE(text::contains(docs[i].second, "<"));
    }
    // Compares characters, since the two constants may be separate strings.
    EXPECT_STREQ(legal::PRODUCT_NAME, config::APP_NAME);
    EXPECT_TRUE(text::contains(legal::USER_SERVICE_AGREEMENT, "《隐私政策》"));
    EXPECT_TRUE(text::contains(legal::AI_AND_THIRD_PARTY_NOTICE, "《用户服务协议》"));
}
