// The dispatcher's messages of server-side tasks: a pack or an index rebuild is started and
// answered with its task number at once, and the client polls the task's state by that number.
#include <cstring>
#include <string>

#include "dispatch/dispatcher_context.h"
#include "dispatch/tasks.h"
#include "io/LittleEndian.h"

namespace sk2server {

namespace {

using namespace dispatch;

std::uint32_t Clip32(std::uint64_t value)
{
    return value > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(value);
}

// Prepare makes the work of a task on Db; the task starts and its number is the reply.
template <class Prepare>
Reply StartTask(Context &ctx, std::uint32_t databaseId, TaskKind kind, Prepare prepare)
{
    Database *db = ctx.FindDatabase(databaseId);
    if (db == nullptr)
        return Fail(kInvalidHandle);
    TaskRegistry &tasks = TasksOf(ctx.engine);
    TaskWork work;
    if (TskResult rc = prepare(*db, tasks.Limits(), work); rc != kOk)
        return Fail(rc);
    std::uint32_t id = 0;
    if (TskResult rc = tasks.Start(ctx.Owner(), kind, std::move(work), id); rc != kOk)
        return Fail(rc);
    return Encoded(TskRebuildIDReply{id});
}

Reply IndexRebuild(Context &ctx)
{
    TskIndexRebuildRequest request;
    Reply out;
    if (!Decode(ctx, request, out))
        return out;
    return StartTask(ctx, request.DatabaseID, TaskKind::IndexRebuild,
                     [&](Database &db, const TaskLimits &limits, TaskWork &work) {
                         return PrepareTableTask(ctx.engine, db, request.TableName,
                                                 TaskKind::IndexRebuild, request.IndexName,
                                                 request.IndexNumber, limits, work);
                     });
}

Reply TablePack(Context &ctx)
{
    TskTableNameRequest request;
    Reply out;
    if (!Decode(ctx, request, out))
        return out;
    return StartTask(ctx, request.DatabaseID, TaskKind::Pack,
                     [&](Database &db, const TaskLimits &limits, TaskWork &work) {
                         return PrepareTableTask(ctx.engine, db, request.TableName, TaskKind::Pack,
                                                 "", 0, limits, work);
                     });
}

// A new layout for a table, as a task: all or nothing, like a pack.
Reply TableRestructure(Context &ctx)
{
    TskTableRestructureRequest request;
    Reply out;
    if (!Decode(ctx, request, out))
        return out;
    return StartTask(ctx, request.DatabaseID, TaskKind::Restructure,
                     [&](Database &db, const TaskLimits &limits, TaskWork &work) {
                         return PrepareRestructureTask(ctx.engine, db, request.TableName,
                                                       request.Dictionary, request.FieldMap, limits,
                                                       work);
                     });
}

// A task is known only to the connection that started it; to any other its number reads as
// not present. A task that failed answers with its failure as the reply's code (a client reads
// no body then, and must not take the task for done), the state record in the body all the
// same: +0 the result, +4 steps done, +8 steps in all, +12 the task number, +16 the kind,
// +20 percent done, +28 finished.
Reply RebuildGetStatus(Context &ctx)
{
    TskRebuildStatusRequest request;
    Reply out;
    if (!Decode(ctx, request, out))
        return out;
    TskRebuildStatusReply reply;
    TaskStatus status;
    if (!TasksOf(ctx.engine).Status(ctx.Owner(), request.RebuildID, status))
        return Encoded(reply);
    reply.Present = true;
    reply.Status.TaskResult = status.result;
    StoreLE32(reply.Status.Reserved1.data() + 0, Clip32(status.done));
    StoreLE32(reply.Status.Reserved1.data() + 4, Clip32(status.total));
    StoreLE32(reply.Status.Reserved1.data() + 8, status.id);
    StoreLE32(reply.Status.Reserved1.data() + 12, static_cast<std::uint32_t>(status.kind));
    reply.Status.PercentDone = status.Percent();
    reply.Status.Finished = status.finished ? 1 : 0;
    out = Encoded(reply);
    if (out.errorCode == kOk && status.finished && status.result != kOk)
        out.errorCode = status.result;
    return out;
}

} // namespace

namespace dispatch {

void AddTaskHandlers(HandlerTable &t)
{
    t[sknmIndexRebuild] = IndexRebuild;
    t[sknmTablePack] = TablePack;
    t[sknmTableRestructure] = TableRestructure;
    t[sknmRebuildGetStatus] = RebuildGetStatus;
}

} // namespace dispatch
} // namespace sk2server
