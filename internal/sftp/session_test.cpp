// How the session words the server's refusals.
#include "internal/sftp/session.h"

#include <gtest/gtest.h>

#include "internal/sftp/client.h"

namespace varnok::sftp {
namespace {

// Every status reads in Chinese and names its path; the server's own words
// follow only when they say more than the status's usual text; the error
// still Is() what callers test.
TEST(Named, EveryStatusReadsInChineseAndNamesItsPath) {
  struct Case {
    uint32_t code;
    std::string message;  // as the server sent it
    std::string text;
    const base::Error* is;
  };
  const Case cases[] = {
      {1, "End of file", "已读到文件末尾: /x/p", &ErrEOF},
      {2, "No such file", "不存在: /x/p", &ErrNoSuchFile},
      {2, "", "不存在: /x/p", &ErrNoSuchFile},
      {2, "No such file or directory", "不存在: /x/p（No such file or directory）", &ErrNoSuchFile},
      {3, "Permission denied", "权限不足: /x/p", &ErrPermissionDenied},
      {4, "Failure", "主机未能完成操作: /x/p", &ErrFailure},
      {4, "Disk quota exceeded", "主机未能完成操作: /x/p（Disk quota exceeded）", &ErrFailure},
      {5, "Bad message", "主机无法处理该请求: /x/p", &ErrBadMessage},
      {6, "No connection", "与主机的连接不可用: /x/p", &ErrNoConnection},
      {7, "Connection lost", "与主机的连接已断开: /x/p", &ErrConnectionLost},
      {8, "Operation unsupported", "主机不支持该操作: /x/p", &ErrOpUnsupported},
      {9, "Invalid handle", "文件句柄无效: /x/p", &ErrFailure},
      {10, "No such path", "不存在: /x/p", &ErrNoSuchFile},
      {11, "File already exists", "已存在: /x/p", &ErrFileAlreadyExists},
      {11, "", "已存在: /x/p", &ErrFailure},
      {12, "Write protected", "写保护: /x/p", &ErrPermissionDenied},
      {13, "No media", "没有介质: /x/p", &ErrFailure},
      {14, "No space on filesystem", "磁盘空间不足: /x/p", &ErrFailure},
      {15, "Quota exceeded", "超出磁盘配额: /x/p", &ErrFailure},
      {16, "Unknown principal", "未知的用户或组: /x/p", &ErrFailure},
      {17, "Lock conflict", "被锁定: /x/p", &ErrFailure},
      {18, "Directory not empty", "文件夹不为空: /x/p", &ErrFailure},
      {19, "Not a directory", "不是文件夹: /x/p", &ErrFailure},
      {20, "Invalid filename", "文件名无效: /x/p", &ErrFailure},
      {21, "Link loop", "符号链接循环: /x/p", &ErrFailure},
      {22, "Cannot delete", "无法删除: /x/p", &ErrFailure},
      {23, "Invalid parameter", "参数无效: /x/p", &ErrFailure},
      {24, "File is a directory", "是文件夹: /x/p", &ErrFailure},
      {25, "Byte range lock conflict", "文件区域被锁定: /x/p", &ErrFailure},
      {26, "Byte range lock refused", "文件区域无法锁定: /x/p", &ErrFailure},
      {27, "Delete pending", "正在删除: /x/p", &ErrFailure},
      {28, "File corrupt", "文件已损坏: /x/p", &ErrFailure},
      {29, "Owner invalid", "属主无效: /x/p", &ErrFailure},
      {30, "Group invalid", "属组无效: /x/p", &ErrFailure},
      {31, "No matching byte range lock", "没有相符的文件区域锁: /x/p", &ErrFailure},
      {77, "Unknown error", "主机返回了未知的状态 77: /x/p", &ErrFailure},
      {77, "odd", "主机返回了未知的状态 77: /x/p（odd）", &ErrFailure},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.code << " " << c.message);
    base::Error reply = StatusError(c.code, c.message);
    auto status = StatusOf(reply);
    ASSERT_TRUE(status.has_value()) << reply.Message();
    EXPECT_EQ(status->code, c.code);
    base::Error err = Named(reply, "/x/p");
    EXPECT_EQ(err.Message(), c.text);
    EXPECT_TRUE(err.Is(*c.is));
    // Named again for another path: the file the user chose.
    EXPECT_EQ(Named(err, "/x/q").Message(), c.text.substr(0, c.text.find(": ")) + ": /x/q" +
                                                c.text.substr(c.text.find(": ") + 6));
  }
}

// Only a refusal of the server is named: the session's end, a caller's
// deadline and a reply that does not read pass as they are, and so does an
// error that already wraps a refusal with a step's prefix.
TEST(Named, OtherErrorsPassAsTheyAre) {
  const base::Error wrapped = base::Wrap("关闭临时文件失败", Named(StatusError(2, ""), "/x/p"));
  for (const base::Error& err : {ErrClosed, base::ErrDeadlineExceeded, wrapped}) {
    SCOPED_TRACE(err.Message());
    EXPECT_FALSE(StatusOf(err).has_value());
    EXPECT_EQ(Named(err, "/x/q").Message(), err.Message());
  }
  EXPECT_EQ(wrapped.Message(), "关闭临时文件失败: 不存在: /x/p");
}

}  // namespace
}  // namespace varnok::sftp
