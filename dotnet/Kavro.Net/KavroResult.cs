using System.Text;

namespace Kavro
{
    /// <summary>
    /// The library's result codes (the <c>KV_</c> names of <c>Kavro_DLL.h</c>). A command that
    /// fails throws a <see cref="KavroException"/> carrying one of these; a value from 1 to 255
    /// that is not listed here is the unit's own code byte from a negative reply
    /// (<see cref="UnitRefusedException"/>).
    /// </summary>
    public enum KavroResult
    {
        /// <summary><c>KV_OK</c>: the unit answered positively.</summary>
        Ok = 0,

        /// <summary><c>KV_ERR_PROTOCOL</c>: no valid reply from the unit (no or late
        /// acknowledgement, a refusal of the frame, a wrong or incomplete reply).</summary>
        ErrProtocol = -1,

        /// <summary><c>KV_ERR_BCC</c>: the reply's block check is wrong. A unit code byte
        /// 0x14 reads the same.</summary>
        ErrBcc = 20,

        /// <summary><c>KV_ERR_PARAM</c>: an argument the library rejected; nothing was
        /// sent. The wrapper checks these arguments itself and throws
        /// <see cref="System.ArgumentOutOfRangeException"/> instead.</summary>
        ErrParam = -200,

        /// <summary><c>KV_ERR_COMM_STATE</c>: the port's line settings could not be
        /// applied.</summary>
        ErrCommState = -102,

        /// <summary><c>KV_ERR_READ</c>: reading from the port failed.</summary>
        ErrRead = -103,

        /// <summary><c>KV_ERR_READ_SHORT</c>: fewer bytes arrived than were read.</summary>
        ErrReadShort = -104,

        /// <summary><c>KV_ERR_CLOSE</c>: closing the port failed.</summary>
        ErrClose = -105,

        /// <summary><c>KV_ERR_WRITE</c>: writing to the port failed.</summary>
        ErrWrite = -106,

        /// <summary><c>KV_ERR_WRITE_SHORT</c>: fewer bytes went out than were
        /// written.</summary>
        ErrWriteShort = -107,

        /// <summary><c>KV_ERR_COMM_QUEUES</c>: the port's driver queues could not be set
        /// up.</summary>
        ErrCommQueues = -998,

        /// <summary><c>KV_ERR_COMM_TIMEOUTS</c>: the port's time-outs could not be
        /// set.</summary>
        ErrCommTimeouts = -999,
    }

    /// <summary>Names of result codes as the library spells them.</summary>
    public static class KavroResults
    {
        /// <summary>Name of a unit's own code byte from a negative reply.</summary>
        public const string UnitCodeName = "UNIT_CODE";

        /// <summary>Name of a code that is neither the library's nor a unit code byte.</summary>
        public const string UnknownName = "UNKNOWN";

        /// <summary>
        /// True when <paramref name="code"/> is a code byte from the unit's negative reply:
        /// 1 to 255, other than the library's own codes (20 counts as
        /// <see cref="KavroResult.ErrBcc"/>).
        /// </summary>
        /// <param name="code">A command's result.</param>
        /// <returns>Whether the code came from the unit.</returns>
        public static bool IsUnitCode(int code)
        {
            return code > 0 && code <= 255 && !System.Enum.IsDefined(typeof(KavroResult), code);
        }

        /// <summary>
        /// The library's name of a result: <c>"KV_OK"</c>, <c>"KV_ERR_PROTOCOL"</c>, ...,
        /// <see cref="UnitCodeName"/> for a unit code byte, or <see cref="UnknownName"/>.
        /// </summary>
        /// <param name="code">A command's result.</param>
        /// <returns>The name.</returns>
        public static string Name(int code)
        {
            if (System.Enum.IsDefined(typeof(KavroResult), code))
                return MemberToName(((KavroResult)code).ToString());
            return IsUnitCode(code) ? UnitCodeName : UnknownName;
        }

        // "ErrCommState" -> "KV_ERR_COMM_STATE": the enum members are the library's names
        // in .NET casing.
        private static string MemberToName(string member)
        {
            var name = new StringBuilder("KV_", 24);
            for (int i = 0; i < member.Length; i++)
            {
                char c = member[i];
                if (i > 0 && char.IsUpper(c)) name.Append('_');
                name.Append(char.ToUpperInvariant(c));
            }
            return name.ToString();
        }
    }
}
